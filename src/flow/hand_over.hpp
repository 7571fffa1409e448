// Where analysers leave their finished tables and counts, and the sender takes them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "flow/flow_kinds.hpp"
#include "flow/kind_store.hpp"

namespace qvt {

struct PacketCounts {
  std::uint64_t totc = 0;        // packets
  std::uint64_t ipc = 0;         // IPv4 and IPv6 packets among them
  std::uint64_t totalBytes = 0;  // wire bytes of those IP packets
};

// A batch's tables split by partition of the merged tables, one per kind.
template <FlowKind K>
using SplitTableOf = SplitFlowTable<typename FlowKindRow<K>::Key, typename FlowKindRow<K>::Record>;
using HandedOverTables = PerFlowKind<SplitTableOf>;

// Tables wait here in hand-over order and are merged as they arrive into one table per kind for
// the cycle, so that a cycle holds its flows once rather than once per batch they appeared in.
class HashMapGrouperSender {
 public:
  // Analyser side, once per batch: splits its tables by partition of the merged tables and
  // gives their memory back (before any wait at the flow budget: analysers split at once), then
  // hands the pieces over, kind by kind. `scratch`: the analyser's own, for the keys' hashes.
  HandedOverTables splitTables(BatchFlowTables&& tables, std::vector<std::uint64_t>& scratch);
  void handOverTables(HandedOverTables&& tables);
  void handOverTables(BatchFlowTables&& tables) {
    std::vector<std::uint64_t> scratch;
    handOverTables(splitTables(std::move(tables), scratch));
  }
  void addCounts(std::uint64_t packets, std::uint64_t ipPackets, std::uint64_t bytes);

  // Analyser side, after a hand-over: merges the tables waiting into the cycle's merged tables.
  // A kind that another thread is merging is left to it (it looks again before it lets go), so
  // an analyser waits for a merge only once the tables waiting hold a few batches' flows too many.
  void mergeHandedOver();

  // Sender side, once per kind per cycle: the flows of every table handed over since the last
  // take, merged in hand-over order. Tables handed over afterwards go to the next take.
  template <FlowKind K>
  MergedTableOf<K> takeMerged() {
    return stores_.template of<K>().takeMerged(flows_);
  }
  // Every kind's, in kind order.
  MergedFlowTables takeMergedTables();

  // The flows waiting to be merged, in pieces of the tables handed over, partition by partition
  // and each partition's in hand-over order (empty when none wait); they leave the store. For a
  // caller that merges by itself.
  template <FlowKind K>
  auto takeTableSlots() {
    return stores_.template of<K>().takeSlots(flows_);
  }

  // What the analysers do when the budget is reached: a live run cannot hold the link back, so
  // its analysers go on and new flows find no room at twice the budget; a replay's analysers
  // wait for the sender's early cycle before they hand over, and lose nothing.
  enum class AtFlowBudget : std::uint8_t { RefuseAtTwice, HoldBack };

  // The flow budget: the flows held for the next export, in tables waiting to be merged and in
  // the merged tables, every kind together. 0: no limit. Set before the analysers start.
  void setFlowBudget(std::uint64_t flows, AtFlowBudget policy = AtFlowBudget::RefuseAtTwice) {
    flows_.budget.store(flows, std::memory_order_relaxed);
    flows_.holdBack.store(policy == AtFlowBudget::HoldBack, std::memory_order_relaxed);
  }
  std::uint64_t flowBudget() const { return flows_.budget.load(std::memory_order_relaxed); }
  // The flows handed over for the next export: in tables waiting to be merged and in the merged
  // tables.
  std::uint64_t heldFlows() const;
  // Held flows have reached a budget that is not 0: the sender exports early.
  bool flowBudgetReached() const;
  // Analyser side: `flows` more (or, once handed over, fewer) in the tables it is filling.
  void addFillingFlows(std::int64_t flows) { flows_.filling.fetch_add(flows, std::memory_order_relaxed); }
  // The held flows with those of the tables being filled have reached a budget that is not 0:
  // an analyser hands its tables over, so that the sender's early cycle can take them. Where the
  // analysers hold back, the cycle being sent counts too: they stop filling, rather than fill up
  // to the budget again beside a cycle that is still in memory.
  bool flowBudgetReachedWhileFilling() const;
  // The held flows with those of the cycle being sent have reached a budget that is not 0.
  bool flowBudgetReachedWhileSending() const;
  // Analyser side, after a merge: true for the first call that finds the budget reached since
  // the sender last took the merged tables, so that the sender is woken once, not per batch.
  bool flowBudgetJustReached();
  // Sender side, once it has taken the merged tables of a cycle: wakes the waits below.
  void rearmFlowBudget();
  // Sender side: `flows` of the cycle it took have been sent and their memory given back; and at
  // the end of the cycle, all of them.
  void flowsSent(std::size_t flows);
  void cycleSent();
  // Analyser side, before a hand-over, with AtFlowBudget::HoldBack only: waits while the held
  // flows with those of the cycle being sent are at the budget, until a take and the send bring
  // them under it or `gone()` holds (looked at every 100 ms). The lock it returns is held over the hand-over that
  // follows, so that the analysers pass one at a time and the flows held pass the budget by one batch's at most.
  template <typename Gone>
  std::unique_lock<std::mutex> waitUnderFlowBudget(Gone gone) {
    if (!flows_.holdBack.load(std::memory_order_relaxed)) return {};
    std::unique_lock lock(budgetMutex_);
    while (flowBudgetReachedWhileSending() && !gone()) budgetTaken_.wait_for(lock, std::chrono::milliseconds(100));
    return lock;
  }
  // Analyser side, with AtFlowBudget::HoldBack only, before it takes a batch that may bring
  // `packets` new flows: waits while the flows held, being filled and being sent leave no room
  // for them and another analyser holds a batch (which brings the budget's early cycle, or its
  // end lets this one go), until `gone()` holds (looked at every 100 ms). Held back here, an
  // analyser holds no batch: at the budget the replay's memory holds the batches of the few
  // analysers that the room lets in, not one half-read batch per analyser. Every call is
  // followed by batchLetGo() once the batch has been handed over, or none was taken.
  template <typename Gone>
  void waitForRoomForABatch(std::size_t packets, Gone gone) {
    if (!flows_.holdBack.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(budgetMutex_);
    // The analysers let in before count with a whole batch each: what they have told of their
    // flows lags behind what they add.
    while (analysersWithABatch_ > 0 && !roomForABatch(packets * static_cast<std::size_t>(analysersWithABatch_ + 1)) &&
           !gone()) {
      budgetTaken_.wait_for(lock, std::chrono::milliseconds(100));
    }
    ++analysersWithABatch_;
  }
  void batchLetGo();

  // Packets of new flows that found no room, the merged tables holding twice the budget, since
  // the last call. Sender side, in its statistics step.
  std::uint64_t takeNoRoomPackets() { return flows_.noRoomPackets.exchange(0, std::memory_order_relaxed); }

  // Runs `step(counts)` under statsLock; the step may log and reset the counts.
  template <typename Step>
  void withStatsLocked(Step step) {
    std::lock_guard lock(statsLock);  // guards totals
    step(totals);
  }

 private:
  template <FlowKind K>
  using StoreOf = KindStore<FlowTableOf<K>, MergedTableOf<K>>;
  PerFlowKind<StoreOf> stores_;
  std::mutex statsLock;  // guards totals
  PacketCounts totals;

  // The flows held, being filled and being sent leave room for `packets` more under the budget.
  bool roomForABatch(std::size_t packets) const;

  HeldFlowCounts flows_;
  // With budgetTaken_: a take is not missed by a waiter. Taken before a kind's slotsLock, never
  // after it.
  std::mutex budgetMutex_;
  int analysersWithABatch_ = 0;          // guarded by budgetMutex_: past waitForRoomForABatch, with HoldBack
  std::condition_variable budgetTaken_;  // signalled when the sender has taken a cycle's tables
};

}  // namespace qvt
