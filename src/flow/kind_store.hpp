// One kind's share of the hand-over: the pieces of the tables handed over waiting to be merged,
// each partition's in hand-over order, and the cycle's merged table they go into.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "flow/flow_grouping.hpp"
#include "flow/partitioned_flow_table.hpp"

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
  // and no bound where the analysers hold back instead. Merges of other kinds or other partitions
  // at the same time may each take the same room, so the bound is passed by at most the new keys
  // of the pieces they merge.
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

// The store splits each table handed over by key hash into pieces, one per partition of the
// merged table, and keeps each partition's pieces waiting in hand-over order with a merge lock of
// their own: the analysers merge different partitions of one kind at once, and the records of a
// key, all in one partition, still merge in hand-over order.
template <typename Table, typename Merged>
class KindStore {
 public:
  using Key = typename Merged::Entry::first_type;
  using Record = typename Merged::Entry::second_type;
  using Piece = FlowPiece<Key, Record>;

  using Split = SplitFlowTable<Key, Record>;

  // The table split by partition, and its memory given back: on the analyser's thread, before
  // any wait of the hand-over. `scratch` is the analyser's own, kept from batch to batch (not a
  // thread_local: MinGW frees a thread's thread_local storage before the destructors of the
  // objects in it run).
  Split split(Table&& table, std::vector<std::uint64_t>& scratch) const {
    Split split = splitByPartition<Key, Record>(table, hash_, scratch);
    Table().swap(table);
    return split;
  }

  // Appending to a vector is amortised constant time under the lock, and nothing is ever
  // overwritten: however many batches pass between two takes, every table reaches the sender.
  void handOver(Split&& split, HeldFlowCounts& flows) {
    if (split.flows == 0) return;
    flows.waiting.fetch_add(static_cast<std::int64_t>(split.flows), std::memory_order_relaxed);
    std::lock_guard lock(slotsLock_);  // orders this kind's hand-overs in its slots
    for (std::size_t p = 0; p < kMergePartitions; ++p) {
      if (!split.pieces[p].empty()) partitions_[p].slots.push_back(std::move(split.pieces[p]));
    }
  }

  // For a caller that merges by itself: the pieces waiting, partition after partition, each
  // partition's in hand-over order; they leave the count with the store.
  std::vector<Piece> takeSlots(HeldFlowCounts& flows) {
    std::vector<Piece> taken;
    std::lock_guard lock(slotsLock_);  // the slots of every partition at once
    for (Partition& partition : partitions_) {
      flows.waiting.fetch_sub(recordsIn(partition.slots), std::memory_order_relaxed);
      for (Piece& piece : partition.slots) taken.push_back(std::move(piece));
      partition.slots.clear();
    }
    return taken;
  }

  // Past this many flows in tables waiting to be merged, of every kind, an analyser waits its turn
  // at the merge instead of leaving it to the thread merging: a waiting table takes two to four
  // times the memory its flows take once merged, and ten analysers fill tables faster than one
  // merge a kind takes them in.
  static constexpr std::int64_t kMostFlowsWaiting = std::int64_t{1} << 16;

  // Merges the partitions with pieces waiting that no other thread is merging; past the mark, it
  // waits for a partition's merge lock instead. Threads start at different partitions, so that
  // they spread over them. A piece handed over while another thread merged its partition, after
  // that thread's last look at the slots, is seen by that thread's look once it has let go of the
  // partition's lock, or by the analyser that handed it over, whose look comes after its
  // hand-over.
  void mergeIfFree(HeldFlowCounts& flows) {
    const std::size_t start = nextStart_.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
      const std::uint32_t waiting = partitionsWaiting();
      if (waiting == 0) return;
      bool mergedAny = false;
      std::size_t busy = kMergePartitions;  // the first partition waiting that another thread merges
      for (std::size_t i = 0; i < kMergePartitions; ++i) {
        const std::size_t p = (start + i) % kMergePartitions;
        if ((waiting & (std::uint32_t{1} << p)) == 0) continue;
        std::unique_lock lock(partitions_[p].mergeLock, std::try_to_lock);  // see Partition::mergeLock
        if (!lock.owns_lock()) {
          if (busy == kMergePartitions) busy = p;
          continue;
        }
        mergeWaiting(p, flows);
        mergedAny = true;
      }
      if (mergedAny) continue;
      // Every partition waiting has a thread merging it, which looks again once it lets go; past
      // the mark, this one waits its turn at one of them rather than fill another table.
      if (flows.waiting.load(std::memory_order_relaxed) <= kMostFlowsWaiting) return;
      std::lock_guard lock(partitions_[busy].mergeLock);  // see Partition::mergeLock
      mergeWaiting(busy, flows);
    }
  }

  // `toSend`: the flows taken count as being sent before they stop counting as merged, so that
  // while a cycle is taken kind by kind the flows held and being sent never seem fewer than the
  // memory holds, and no analyser pours more in on the strength of it; and the table taken is only
  // sent, so its index goes back to the pool at once.
  Merged takeMerged(HeldFlowCounts& flows, bool toSend = false) {
    // Every partition's lock, in partition order: a merging analyser holds one lock at a time, so
    // it never waits for the take while the take waits for it. Each waits for an analyser's merge
    // of earlier pieces.
    std::array<std::unique_lock<std::mutex>, kMergePartitions> locks;
    for (std::size_t p = 0; p < kMergePartitions; ++p) locks[p] = std::unique_lock(partitions_[p].mergeLock);
    for (std::size_t p = 0; p < kMergePartitions; ++p) mergeWaiting(p, flows);
    const auto taken = static_cast<std::int64_t>(merged_.size());
    if (toSend) flows.sending.fetch_add(taken, std::memory_order_relaxed);
    flows.merged.fetch_sub(taken, std::memory_order_relaxed);
    for (std::size_t p = 0; p < kMergePartitions; ++p) partitions_[p].keysOfLastCycle = merged_.partition(p).size();
    Merged table = std::exchange(merged_, {});
    if (toSend) table.dropIndex();
    return table;
  }

 private:
  static std::int64_t recordsIn(const std::vector<Piece>& slots) {
    std::int64_t records = 0;
    for (const auto& piece : slots) records += static_cast<std::int64_t>(piece.size());
    return records;
  }

  std::vector<Piece> takeSlotsAway(std::size_t p) {
    std::vector<Piece> taken;
    std::lock_guard lock(slotsLock_);  // one swap: an analyser never waits for a merge
    taken.swap(partitions_[p].slots);
    return taken;
  }

  // A bit per partition with pieces waiting.
  std::uint32_t partitionsWaiting() {
    std::uint32_t waiting = 0;
    std::lock_guard lock(slotsLock_);  // a look at the slots, which analysers append to
    for (std::size_t p = 0; p < kMergePartitions; ++p) {
      if (!partitions_[p].slots.empty()) waiting |= std::uint32_t{1} << p;
    }
    return waiting;
  }

  // Under partition p's merge lock: every piece waiting for it, and any that arrive meanwhile.
  void mergeWaiting(std::size_t p, HeldFlowCounts& flows) {
    Partition& partition = partitions_[p];
    auto& merged = merged_.partition(p);
    for (auto slots = takeSlotsAway(p); !slots.empty(); slots = takeSlotsAway(p)) {
      // A cycle's index starts at the size the last cycle's grew to: no chain of rebuilds, each
      // hashing every record again into fresh memory, on the way to the size it is likely to need.
      if (merged.empty() && partition.keysOfLastCycle > 0)
        merged.reserve(0, std::exchange(partition.keysOfLastCycle, 0));
      const std::int64_t records = recordsIn(slots);
      const MergeOutcome outcome = mergeFlowTables(std::move(slots), merged, flows.roomForNewKeys());
      // The pieces count as held until their flows count in the merged table: never less than held.
      flows.merged.fetch_add(static_cast<std::int64_t>(outcome.newKeys), std::memory_order_relaxed);
      flows.waiting.fetch_sub(records, std::memory_order_relaxed);
      if (outcome.refusedPackets > 0) flows.noRoomPackets.fetch_add(outcome.refusedPackets, std::memory_order_relaxed);
    }
  }

  static_assert(kMergePartitions <= 32, "a bit per partition in partitionsWaiting");

  std::mutex slotsLock_;  // guards every partition's slots, held only to append or to swap them out
  struct Partition {
    std::vector<Piece> slots;  // guarded by slotsLock_
    // Guards the partition of merged_, and makes its merges one after the other, so that pieces
    // taken earlier are merged earlier: the merge follows hand-over order.
    std::mutex mergeLock;
    std::size_t keysOfLastCycle = 0;  // guarded by mergeLock: the partition's keys in the table taken last
  };
  std::array<Partition, kMergePartitions> partitions_;
  // Each partition of merged_ is guarded by its partition's merge lock; the whole by all of them.
  Merged merged_;
  std::atomic<std::size_t> nextStart_{0};  // where the next merging thread starts
  const FlowKeyHash hash_;                 // the merged table's
};

}  // namespace qvt
