/*
 * Passes finished tables from analysers to the sender through one store per flow kind. An analyser
 * hands over, then merges; the sender takes the merged tables, then rearms the budget. The stores
 * share the counters in flows_, so the budget spans the kinds.
 */
#include "flow/hand_over.hpp"

#include <utility>

namespace qvt {

void HashMapGrouperSender::handOverTables(BatchFlowTables&& tables) {
  tables.forEach(
      [&](auto kind, auto& table) { stores_.of<decltype(kind)::value>().handOver(std::move(table), flows_); });
}

void HashMapGrouperSender::mergeHandedOver() {
  stores_.forEach([&](auto, auto& store) { store.mergeIfFree(flows_); });
}

MergedFlowTables HashMapGrouperSender::takeMergedTables() {
  MergedFlowTables tables;
  // Kinds are taken one after another, so a batch handed over meanwhile may be split between this
  // take and the next.
  tables.forEach([&](auto kind, auto& table) { table = stores_.of<decltype(kind)::value>().takeMerged(flows_); });
  return tables;
}

void HashMapGrouperSender::addCounts(std::uint64_t packets, std::uint64_t ipPackets, std::uint64_t bytes) {
  std::lock_guard lock(statsLock);  // the three totals change together
  totals.totc += packets;
  totals.ipc += ipPackets;
  totals.totalBytes += bytes;
}

std::uint64_t HashMapGrouperSender::heldFlows() const {
  // A flow in two waiting tables counts twice until they are merged.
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
  // Below the budget the exchange is skipped, leaving the signal unused; at it, only the caller
  // that flips false to true gets true.
  return flowBudgetReached() && !flows_.budgetSignalled.exchange(true, std::memory_order_relaxed);
}

}  // namespace qvt
