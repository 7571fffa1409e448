#include "flow/hand_over.hpp"

#include <utility>

#include "flow/flow_grouping.hpp"

namespace qvt {
namespace {

// Appending to a vector is amortised constant time under the lock, and nothing is ever
// overwritten: however many batches pass between two takes, every table reaches the sender.
template <typename Store, typename Table>
void handOverOne(Store& store, Table&& table) {
  std::lock_guard lock(store.slotsLock);  // orders this kind's hand-overs in its slots
  store.slots.push_back(std::forward<Table>(table));
}

template <typename Store>
auto takeSlots(Store& store) {
  decltype(store.slots) taken;
  {
    std::lock_guard lock(store.slotsLock);  // one swap: an analyser never waits for a merge
    taken.swap(store.slots);
  }
  return taken;
}

template <typename Store>
bool slotsWaiting(Store& store) {
  std::lock_guard lock(store.slotsLock);  // a look at the slots, which analysers append to
  return !store.slots.empty();
}

// Under the kind's merge lock: every table waiting, and any that arrive meanwhile, into merged.
template <typename Store>
void mergeWaiting(Store& store) {
  for (auto slots = takeSlots(store); !slots.empty(); slots = takeSlots(store)) {
    mergeFlowTables(std::move(slots), store.merged);
  }
}

// A table handed over while another thread merged, after that thread's last look at the slots,
// is seen by that thread's look once it has let go of the merge lock, or by the analyser that
// handed it over, whose try comes after its hand-over.
template <typename Store>
void mergeIfFree(Store& store) {
  while (slotsWaiting(store)) {
    std::unique_lock lock(store.mergeLock, std::try_to_lock);  // see the store's mergeLock
    if (!lock.owns_lock()) return;
    mergeWaiting(store);
  }
}

template <typename Store>
auto takeMerged(Store& store) {
  std::lock_guard lock(store.mergeLock);  // waits for an analyser's merge of earlier tables
  mergeWaiting(store);
  return std::exchange(store.merged, {});
}

}  // namespace

void HashMapGrouperSender::handOverTables(BatchFlowTables&& tables) {
  handOverOne(tcpV4, std::move(tables.tcpV4));
  handOverOne(udpV4, std::move(tables.udpV4));
  handOverOne(tcpV6, std::move(tables.tcpV6));
  handOverOne(udpV6, std::move(tables.udpV6));
}

void HashMapGrouperSender::mergeHandedOver() {
  mergeIfFree(tcpV4);
  mergeIfFree(udpV4);
  mergeIfFree(tcpV6);
  mergeIfFree(udpV6);
}

void HashMapGrouperSender::addCounts(std::uint64_t packets, std::uint64_t ipPackets, std::uint64_t bytes) {
  std::lock_guard lock(statsLock);  // the three totals change together
  totals.totc += packets;
  totals.ipc += ipPackets;
  totals.totalBytes += bytes;
}

TcpV4MergedTable HashMapGrouperSender::takeMergedTCPv4() { return takeMerged(tcpV4); }
UdpV4MergedTable HashMapGrouperSender::takeMergedUDPv4() { return takeMerged(udpV4); }
TcpV6MergedTable HashMapGrouperSender::takeMergedTCPv6() { return takeMerged(tcpV6); }
UdpV6MergedTable HashMapGrouperSender::takeMergedUDPv6() { return takeMerged(udpV6); }

std::vector<TcpV4FlowTable> HashMapGrouperSender::takeTableSlotsTCPv4() { return takeSlots(tcpV4); }
std::vector<UdpV4FlowTable> HashMapGrouperSender::takeTableSlotsUDPv4() { return takeSlots(udpV4); }
std::vector<TcpV6FlowTable> HashMapGrouperSender::takeTableSlotsTCPv6() { return takeSlots(tcpV6); }
std::vector<UdpV6FlowTable> HashMapGrouperSender::takeTableSlotsUDPv6() { return takeSlots(udpV6); }

}  // namespace qvt
