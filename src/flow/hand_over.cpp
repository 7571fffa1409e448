#include "flow/hand_over.hpp"

#include <type_traits>
#include <utility>

namespace qvt {
namespace {

constexpr std::size_t slotIndex(FlowKind kind) { return static_cast<std::size_t>(kind); }

// Appending to a vector is amortised constant time under the lock, and nothing is ever
// overwritten: however many batches pass between two takes, every table reaches the sender.
template <typename Table>
void handOverOne(std::mutex& kindLock, std::vector<Table>& slots, std::type_identity_t<Table>&& table) {
  std::lock_guard lock(kindLock);  // orders this kind's hand-overs in its slots
  slots.push_back(std::move(table));
}

template <typename Table>
std::vector<Table> takeSlots(std::mutex& kindLock, std::vector<Table>& slots) {
  std::vector<Table> taken;
  {
    std::lock_guard lock(kindLock);  // one swap: an analyser never waits for a merge
    taken.swap(slots);
  }
  return taken;
}

}  // namespace

void HashMapGrouperSender::handOverTables(BatchFlowTables&& tables) {
  handOverOne(kindLocks[slotIndex(FlowKind::TCPv4)], tcpV4Slots, std::move(tables.tcpV4));
  handOverOne(kindLocks[slotIndex(FlowKind::UDPv4)], udpV4Slots, std::move(tables.udpV4));
  handOverOne(kindLocks[slotIndex(FlowKind::TCPv6)], tcpV6Slots, std::move(tables.tcpV6));
  handOverOne(kindLocks[slotIndex(FlowKind::UDPv6)], udpV6Slots, std::move(tables.udpV6));
}

void HashMapGrouperSender::addCounts(std::uint64_t packets, std::uint64_t ipPackets, std::uint64_t bytes) {
  std::lock_guard lock(statsLock);  // the three totals change together
  totals.totc += packets;
  totals.ipc += ipPackets;
  totals.totalBytes += bytes;
}

std::vector<TcpV4FlowTable> HashMapGrouperSender::takeTableSlotsTCPv4() {
  return takeSlots(kindLocks[slotIndex(FlowKind::TCPv4)], tcpV4Slots);
}
std::vector<UdpV4FlowTable> HashMapGrouperSender::takeTableSlotsUDPv4() {
  return takeSlots(kindLocks[slotIndex(FlowKind::UDPv4)], udpV4Slots);
}
std::vector<TcpV6FlowTable> HashMapGrouperSender::takeTableSlotsTCPv6() {
  return takeSlots(kindLocks[slotIndex(FlowKind::TCPv6)], tcpV6Slots);
}
std::vector<UdpV6FlowTable> HashMapGrouperSender::takeTableSlotsUDPv6() {
  return takeSlots(kindLocks[slotIndex(FlowKind::UDPv6)], udpV6Slots);
}

}  // namespace qvt
