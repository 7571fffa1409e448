/*
 * Passes flow tables from analysers to the sender through one store per flow kind, and tells from
 * shared counters how near the flows in memory are to the budget. A flow counts as waiting once
 * handed over, as merged after a merge, and as sending from the take until the sender reports it
 * sent. The budget tests read these counters without a lock; the calls that wake waiting analysers
 * first change their state under budgetMutex_.
 */
#include "flow/hand_over.hpp"

#include <algorithm>
#include <utility>

namespace qvt {

HandedOverTables HashMapGrouperSender::splitTables(BatchFlowTables&& tables, std::vector<std::uint64_t>& scratch) {
  HandedOverTables split;
  split.forEach([&](auto kind, auto& pieces) {
    // The kind arrives as a type with a constant value, so it can pick the store and the table at
    // compile time.
    constexpr FlowKind K = decltype(kind)::value;
    pieces = stores_.of<K>().split(std::move(tables.of<K>()), scratch);
  });
  return split;
}

void HashMapGrouperSender::handOverTables(HandedOverTables&& tables) {
  tables.forEach(
      [&](auto kind, auto& split) { stores_.of<decltype(kind)::value>().handOver(std::move(split), flows_); });
}

void HashMapGrouperSender::mergeHandedOver() {
  stores_.forEach([&](auto, auto& store) { store.mergeIfFree(flows_); });
}

MergedFlowTables HashMapGrouperSender::takeMergedTables() {
  MergedFlowTables tables;
  // Until the sender has sent them; the cycle before has been sent in full.
  flows_.sending.store(0, std::memory_order_relaxed);
  // Each take adds its flows to sending, so the reset above has to come first or it would wipe
  // them out.
  tables.forEach([&](auto kind, auto& table) { table = stores_.of<decltype(kind)::value>().takeMerged(flows_, true); });
  return tables;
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
  // The two loads are no snapshot; a negative sum cast to unsigned would look like a budget long
  // passed.
  return held > 0 ? static_cast<std::uint64_t>(held) : 0;
}

bool HashMapGrouperSender::flowBudgetReached() const {
  const std::uint64_t budget = flows_.budget.load(std::memory_order_relaxed);
  return budget > 0 && heldFlows() >= budget;
}

bool HashMapGrouperSender::flowBudgetReachedWhileFilling() const {
  const std::uint64_t budget = flows_.budget.load(std::memory_order_relaxed);
  if (budget == 0) return false;
  std::int64_t filling = flows_.filling.load(std::memory_order_relaxed);
  if (flows_.holdBack.load(std::memory_order_relaxed)) filling += flows_.sending.load(std::memory_order_relaxed);
  // With budget 1000, 600 held, 300 filling and 200 sending, this is true under HoldBack (1100)
  // and false otherwise (900).
  return heldFlows() + static_cast<std::uint64_t>(filling > 0 ? filling : 0) >= budget;
}

bool HashMapGrouperSender::flowBudgetReachedWhileSending() const {
  const std::uint64_t budget = flows_.budget.load(std::memory_order_relaxed);
  if (budget == 0) return false;
  const std::int64_t sending = flows_.sending.load(std::memory_order_relaxed);
  return heldFlows() + static_cast<std::uint64_t>(sending > 0 ? sending : 0) >= budget;
}

bool HashMapGrouperSender::roomForABatch(std::size_t packets) const {
  const std::uint64_t budget = flows_.budget.load(std::memory_order_relaxed);
  if (budget == 0) return true;
  const std::int64_t inMemory = flows_.filling.load(std::memory_order_relaxed) +
                                flows_.sending.load(std::memory_order_relaxed) + static_cast<std::int64_t>(heldFlows());
  // Every packet is taken as a possible new flow, and filling the budget exactly is allowed: with
  // 700 of 1000 in memory, 300 packets fit and 301 do not.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(inMemory, 0)) + packets <= budget;
}

void HashMapGrouperSender::batchLetGo() {
  // waitForRoomForABatch counts an analyser in only under HoldBack, so the count is lowered only
  // then.
  if (!flows_.holdBack.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(budgetMutex_);  // a waiter tests the count, then waits, under it
    --analysersWithABatch_;
  }
  budgetTaken_.notify_all();
}

void HashMapGrouperSender::flowsSent(std::size_t flows) {
  {
    std::lock_guard lock(budgetMutex_);  // a waiter tests the flows, then waits, under it
    flows_.sending.fetch_sub(static_cast<std::int64_t>(flows), std::memory_order_relaxed);
  }
  budgetTaken_.notify_all();
}

void HashMapGrouperSender::cycleSent() {
  {
    std::lock_guard lock(budgetMutex_);  // as above
    // Clears whatever flowsSent did not subtract during the cycle.
    flows_.sending.store(0, std::memory_order_relaxed);
  }
  budgetTaken_.notify_all();
}

void HashMapGrouperSender::rearmFlowBudget() {
  {
    std::lock_guard lock(budgetMutex_);  // a waiter tests the budget, then waits, under it
    flows_.budgetSignalled.store(false, std::memory_order_relaxed);
  }
  budgetTaken_.notify_all();
}

bool HashMapGrouperSender::flowBudgetJustReached() {
  // The flag is touched only at the budget, and the exchange lets just one of several analysers
  // arriving together see false.
  return flowBudgetReached() && !flows_.budgetSignalled.exchange(true, std::memory_order_relaxed);
}

}  // namespace qvt
