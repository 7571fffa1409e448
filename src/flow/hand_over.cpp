#include "flow/hand_over.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "flow/flow_grouping.hpp"

namespace qvt {
namespace {

// Appending to a vector is amortised constant time under the lock, and nothing is ever
// overwritten: however many batches pass between two takes, every table reaches the sender.
template <typename Store, typename Table, typename Counts>
void handOverOne(Store& store, Table&& table, Counts& flows) {
  flows.waiting.fetch_add(static_cast<std::int64_t>(table.size()), std::memory_order_relaxed);
  std::lock_guard lock(store.slotsLock);  // orders this kind's hand-overs in its slots
  store.slots.push_back(std::forward<Table>(table));
}

template <typename Store>
auto takeSlotsAway(Store& store) {
  decltype(store.slots) taken;
  {
    std::lock_guard lock(store.slotsLock);  // one swap: an analyser never waits for a merge
    taken.swap(store.slots);
  }
  return taken;
}

template <typename Slots>
std::int64_t recordsIn(const Slots& slots) {
  std::int64_t records = 0;
  for (const auto& table : slots) records += static_cast<std::int64_t>(table.size());
  return records;
}

// For a caller that merges by itself: the tables leave the count with the store.
template <typename Store, typename Counts>
auto takeSlots(Store& store, Counts& flows) {
  auto taken = takeSlotsAway(store);
  flows.waiting.fetch_sub(recordsIn(taken), std::memory_order_relaxed);
  return taken;
}

// New keys the merged tables may still take in: up to twice the budget, every kind together, and
// no bound where the analysers hold back instead. Merges of other kinds at the same time may each
// take the same room, so the bound is passed by at most the new keys of the tables they merge.
template <typename Counts>
std::size_t roomForNewKeys(const Counts& flows) {
  const std::uint64_t budget = flows.budget.load(std::memory_order_relaxed);
  if (budget == 0 || flows.holdBack.load(std::memory_order_relaxed)) return std::numeric_limits<std::size_t>::max();
  const auto held = static_cast<std::uint64_t>(std::max<std::int64_t>(flows.merged.load(std::memory_order_relaxed), 0));
  const std::uint64_t ceiling = 2 * budget;
  return held < ceiling ? static_cast<std::size_t>(ceiling - held) : 0;
}

template <typename Store>
bool slotsWaiting(Store& store) {
  std::lock_guard lock(store.slotsLock);  // a look at the slots, which analysers append to
  return !store.slots.empty();
}

// Under the kind's merge lock: every table waiting, and any that arrive meanwhile, into merged.
template <typename Store, typename Counts>
void mergeWaiting(Store& store, Counts& flows) {
  for (auto slots = takeSlotsAway(store); !slots.empty(); slots = takeSlotsAway(store)) {
    const std::int64_t records = recordsIn(slots);
    const MergeOutcome outcome = mergeFlowTables(std::move(slots), store.merged, roomForNewKeys(flows));
    // The tables count as held until their flows count in the merged table: never less than held.
    flows.merged.fetch_add(static_cast<std::int64_t>(outcome.newKeys), std::memory_order_relaxed);
    flows.waiting.fetch_sub(records, std::memory_order_relaxed);
    if (outcome.refusedPackets > 0) flows.noRoomPackets.fetch_add(outcome.refusedPackets, std::memory_order_relaxed);
  }
}

// A table handed over while another thread merged, after that thread's last look at the slots,
// is seen by that thread's look once it has let go of the merge lock, or by the analyser that
// handed it over, whose try comes after its hand-over.
template <typename Store, typename Counts>
void mergeIfFree(Store& store, Counts& flows) {
  while (slotsWaiting(store)) {
    std::unique_lock lock(store.mergeLock, std::try_to_lock);  // see the store's mergeLock
    if (!lock.owns_lock()) return;
    mergeWaiting(store, flows);
  }
}

template <typename Store, typename Counts>
auto takeMerged(Store& store, Counts& flows) {
  std::lock_guard lock(store.mergeLock);  // waits for an analyser's merge of earlier tables
  mergeWaiting(store, flows);
  flows.merged.fetch_sub(static_cast<std::int64_t>(store.merged.size()), std::memory_order_relaxed);
  return std::exchange(store.merged, {});
}

}  // namespace

void HashMapGrouperSender::handOverTables(BatchFlowTables&& tables) {
  handOverOne(tcpV4, std::move(tables.tcpV4), flows_);
  handOverOne(udpV4, std::move(tables.udpV4), flows_);
  handOverOne(tcpV6, std::move(tables.tcpV6), flows_);
  handOverOne(udpV6, std::move(tables.udpV6), flows_);
}

void HashMapGrouperSender::mergeHandedOver() {
  mergeIfFree(tcpV4, flows_);
  mergeIfFree(udpV4, flows_);
  mergeIfFree(tcpV6, flows_);
  mergeIfFree(udpV6, flows_);
}

void HashMapGrouperSender::addCounts(std::uint64_t packets, std::uint64_t ipPackets, std::uint64_t bytes) {
  std::lock_guard lock(statsLock);  // the three totals change together
  totals.totc += packets;
  totals.ipc += ipPackets;
  totals.totalBytes += bytes;
}

std::uint64_t HashMapGrouperSender::heldFlows() const {
  const std::int64_t held =
      flows_.waiting.load(std::memory_order_relaxed) + flows_.merged.load(std::memory_order_relaxed);
  return held > 0 ? static_cast<std::uint64_t>(held) : 0;
}

bool HashMapGrouperSender::flowBudgetReached() const {
  const std::uint64_t budget = flows_.budget.load(std::memory_order_relaxed);
  return budget > 0 && heldFlows() >= budget;
}

void HashMapGrouperSender::rearmFlowBudget() {
  {
    std::lock_guard lock(budgetMutex_);  // a waiter tests the budget, then waits, under it
    flows_.budgetSignalled.store(false, std::memory_order_relaxed);
  }
  budgetTaken_.notify_all();
}

bool HashMapGrouperSender::flowBudgetJustReached() {
  return flowBudgetReached() && !flows_.budgetSignalled.exchange(true, std::memory_order_relaxed);
}

TcpV4MergedTable HashMapGrouperSender::takeMergedTCPv4() { return takeMerged(tcpV4, flows_); }
UdpV4MergedTable HashMapGrouperSender::takeMergedUDPv4() { return takeMerged(udpV4, flows_); }
TcpV6MergedTable HashMapGrouperSender::takeMergedTCPv6() { return takeMerged(tcpV6, flows_); }
UdpV6MergedTable HashMapGrouperSender::takeMergedUDPv6() { return takeMerged(udpV6, flows_); }

std::vector<TcpV4FlowTable> HashMapGrouperSender::takeTableSlotsTCPv4() { return takeSlots(tcpV4, flows_); }
std::vector<UdpV4FlowTable> HashMapGrouperSender::takeTableSlotsUDPv4() { return takeSlots(udpV4, flows_); }
std::vector<TcpV6FlowTable> HashMapGrouperSender::takeTableSlotsTCPv6() { return takeSlots(tcpV6, flows_); }
std::vector<UdpV6FlowTable> HashMapGrouperSender::takeTableSlotsUDPv6() { return takeSlots(udpV6, flows_); }

}  // namespace qvt
