// One kind's share of the hand-over: the tables waiting to be merged, in hand-over order, and the
// cycle's merged table they go into.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "flow/flow_grouping.hpp"

namespace qvt {

// Sums kept by whichever thread hands over, merges or takes; none orders anything else, and a
// reader only needs a recent value: relaxed.
struct HeldFlowCounts {
  std::atomic<std::uint64_t> budget{0};
  std::atomic<std::int64_t> waiting{0};  // in tables handed over and not merged yet
  std::atomic<std::int64_t> merged{0};   // in the merged tables of the cycle being gathered
  // In the tables analysers are filling, as far as they have told: each tells every few thousand
  // packets, and takes its share out once it has handed its tables over.
  std::atomic<std::int64_t> filling{0};
  // In the merged tables the sender took and has not sent yet.
  std::atomic<std::int64_t> sending{0};
  std::atomic<std::uint64_t> noRoomPackets{0};
  std::atomic<bool> budgetSignalled{false};
  std::atomic<bool> holdBack{false};  // the analysers wait at the budget: no room limit

  // New keys the merged tables may still take in: up to twice the budget, every kind together and
  // with the cycle being sent,
  // and no bound where the analysers hold back instead. Merges of other kinds at the same time may
  // each take the same room, so the bound is passed by at most the new keys of the tables they
  // merge.
  std::size_t roomForNewKeys() const {
    const std::uint64_t limit = budget.load(std::memory_order_relaxed);
    if (limit == 0 || holdBack.load(std::memory_order_relaxed)) return std::numeric_limits<std::size_t>::max();
    // The flows of the cycle being sent are still in memory too.
    const auto held = static_cast<std::uint64_t>(
        std::max<std::int64_t>(merged.load(std::memory_order_relaxed) + sending.load(std::memory_order_relaxed), 0));
    const std::uint64_t ceiling = 2 * limit;
    return held < ceiling ? static_cast<std::size_t>(ceiling - held) : 0;
  }
};

template <typename Table, typename Merged>
class KindStore {
 public:
  // Appending to a vector is amortised constant time under the lock, and nothing is ever
  // overwritten: however many batches pass between two takes, every table reaches the sender.
  void handOver(Table&& table, HeldFlowCounts& flows) {
    flows.waiting.fetch_add(static_cast<std::int64_t>(table.size()), std::memory_order_relaxed);
    std::lock_guard lock(slotsLock_);  // orders this kind's hand-overs in its slots
    slots_.push_back(std::move(table));
  }

  // For a caller that merges by itself: the tables leave the count with the store.
  std::vector<Table> takeSlots(HeldFlowCounts& flows) {
    std::vector<Table> taken = takeSlotsAway();
    flows.waiting.fetch_sub(recordsIn(taken), std::memory_order_relaxed);
    return taken;
  }

  // Past this many flows in tables waiting to be merged, of every kind, an analyser waits its turn
  // at the merge instead of leaving it to the thread merging: a waiting table takes two to four
  // times the memory its flows take once merged, and ten analysers fill tables faster than one
  // merge a kind takes them in.
  static constexpr std::int64_t kMostFlowsWaiting = std::int64_t{1} << 16;

  // A table handed over while another thread merged, after that thread's last look at the
  // slots, is seen by that thread's look once it has let go of the merge lock, or by the analyser
  // that handed it over, whose try comes after its hand-over.
  void mergeIfFree(HeldFlowCounts& flows) {
    while (slotsWaiting()) {
      std::unique_lock lock(mergeLock_, std::defer_lock);  // see mergeLock_
      if (flows.waiting.load(std::memory_order_relaxed) > kMostFlowsWaiting) {
        lock.lock();
      } else if (!lock.try_lock()) {
        return;
      }
      mergeWaiting(flows);
    }
  }

  // `toSend`: the flows taken count as being sent before they stop counting as merged, so that
  // while a cycle is taken kind by kind the flows held and being sent never seem fewer than the
  // memory holds, and no analyser pours more in on the strength of it; and the table taken is only
  // sent, so its index goes back to the pool at once.
  Merged takeMerged(HeldFlowCounts& flows, bool toSend = false) {
    std::lock_guard lock(mergeLock_);  // waits for an analyser's merge of earlier tables
    mergeWaiting(flows);
    const auto taken = static_cast<std::int64_t>(merged_.size());
    if (toSend) flows.sending.fetch_add(taken, std::memory_order_relaxed);
    flows.merged.fetch_sub(taken, std::memory_order_relaxed);
    keysOfLastCycle_ = merged_.size();
    Merged table = std::exchange(merged_, {});
    if (toSend) table.dropIndex();
    return table;
  }

 private:
  static std::int64_t recordsIn(const std::vector<Table>& slots) {
    std::int64_t records = 0;
    for (const auto& table : slots) records += static_cast<std::int64_t>(table.size());
    return records;
  }

  std::vector<Table> takeSlotsAway() {
    std::vector<Table> taken;
    std::lock_guard lock(slotsLock_);  // one swap: an analyser never waits for a merge
    taken.swap(slots_);
    return taken;
  }

  bool slotsWaiting() {
    std::lock_guard lock(slotsLock_);  // a look at the slots, which analysers append to
    return !slots_.empty();
  }

  // Under the merge lock: every table waiting, and any that arrive meanwhile, into merged_.
  void mergeWaiting(HeldFlowCounts& flows) {
    for (auto slots = takeSlotsAway(); !slots.empty(); slots = takeSlotsAway()) {
      // A cycle's index starts at the size the last cycle's grew to: no chain of rebuilds, each
      // hashing every record again into fresh memory, on the way to the size it is likely to need.
      if (merged_.empty() && keysOfLastCycle_ > 0) merged_.reserve(0, std::exchange(keysOfLastCycle_, 0));
      const std::int64_t records = recordsIn(slots);
      const MergeOutcome outcome = mergeFlowTables(std::move(slots), merged_, flows.roomForNewKeys());
      // The tables count as held until their flows count in the merged table: never less than held.
      flows.merged.fetch_add(static_cast<std::int64_t>(outcome.newKeys), std::memory_order_relaxed);
      flows.waiting.fetch_sub(records, std::memory_order_relaxed);
      if (outcome.refusedPackets > 0) flows.noRoomPackets.fetch_add(outcome.refusedPackets, std::memory_order_relaxed);
    }
  }

  std::mutex slotsLock_;  // guards slots_, held only to append or to swap them out
  std::vector<Table> slots_;
  // Guards merged_, and makes the merges of a kind one after the other, so that slots taken
  // earlier are merged earlier: the merge follows hand-over order.
  std::mutex mergeLock_;
  Merged merged_;
  std::size_t keysOfLastCycle_ = 0;  // guarded by mergeLock_: the keys of the merged table taken last
};

}  // namespace qvt
