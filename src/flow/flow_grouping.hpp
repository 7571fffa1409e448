// Merging the tables that analysers handed over into one table per flow kind.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "flow/flow_table.hpp"
#include "flow/merged_flow_table.hpp"
#include "flow/partitioned_flow_table.hpp"

namespace qvt {

// What a merge did with the records handed over.
struct MergeOutcome {
  std::size_t newKeys = 0;           // keys the merged table did not hold before
  std::uint64_t refusedPackets = 0;  // packets of the records of new keys that found no room
};

// A merge's target: a merged table, or the partition of a partitioned one that a key's hash picks.
template <typename Key, typename Record>
MergedFlowTable<Key, Record>& mergeTargetFor(MergedFlowTable<Key, Record>& merged, std::uint64_t /*hash*/) {
  return merged;
}
template <typename Key, typename Record>
MergedFlowTable<Key, Record>& mergeTargetFor(PartitionedFlowTable<Key, Record>& merged, std::uint64_t hash) {
  return merged.partitionFor(hash);
}

// Merges `slots` in hand-over order into `merged`, which may hold earlier tables' flows already,
// releasing each table once it is merged. A key seen first keeps that table's record; later
// records of the key are merged into it. At most `room` new keys are taken in; the records of
// further new keys are dropped and their packets counted, while records of keys already held
// still merge. A slot is a batch table, or a partition's piece of one, which brings its keys'
// hashes along.
template <typename Slot, typename Merged>
MergeOutcome mergeFlowTables(std::vector<Slot>&& slots, Merged& merged,
                             std::size_t room = std::numeric_limits<std::size_t>::max()) {
  using Key = typename Merged::Entry::first_type;
  using Record = typename Merged::Entry::second_type;
  using NewKeys = typename Merged::NewKeys;
  std::size_t handedOver = 0;
  std::size_t largest = merged.size();
  for (const Slot& slot : slots) {
    handedOver += slot.size();
    largest = std::max(largest, slot.size());
  }
  const std::size_t before = merged.size();
  // Every record handed over at most (as far as there is room), and the keys of the largest table
  // at least.
  merged.reserve(before + std::min(handedOver, room), std::min(largest, before + std::min(handedOver, room)));
  MergeOutcome outcome;
  // Records are merged in order, kMergeAhead after their hash was worked out and their index slot
  // asked for, and half that after the record their slot points to was asked for: a merged table
  // of millions of flows is far larger than the caches, and each lookup would wait for memory.
  constexpr std::size_t kMergeAhead = 16;
  struct Waiting {
    const Key* key = nullptr;
    const Record* record = nullptr;
    std::uint64_t hash = 0;
    MergedFlowTable<Key, Record>* target = nullptr;
  };
  std::array<Waiting, kMergeAhead> waiting{};
  std::size_t queued = 0;
  std::size_t mergedSoFar = 0;
  auto mergeNext = [&] {
    const Waiting& next = waiting[mergedSoFar % kMergeAhead];
    const NewKeys newKeys = outcome.newKeys < room ? NewKeys::Taken : NewKeys::Refused;
    const std::size_t held = next.target->size();
    if (!next.target->merge(*next.key, *next.record, newKeys, next.hash))
      outcome.refusedPackets += next.record->packets;
    outcome.newKeys += next.target->size() - held;
    ++mergedSoFar;
  };
  auto queue = [&](const Key& key, const Record& record, std::uint64_t hash) {
    if (queued - mergedSoFar == kMergeAhead) mergeNext();
    MergedFlowTable<Key, Record>& target = mergeTargetFor(merged, hash);
    target.prefetchSlot(hash);
    waiting[queued % kMergeAhead] = {&key, &record, hash, &target};
    ++queued;
    if (queued - mergedSoFar > kMergeAhead / 2) {
      const Waiting& soon = waiting[(queued - kMergeAhead / 2) % kMergeAhead];
      soon.target->prefetchRecord(soon.hash);
    }
  };
  for (Slot& slot : slots) {
    if constexpr (requires { slot.hash(0); }) {
      for (std::size_t i = 0; i < slot.size(); ++i) queue(slot.entry(i).first, slot.entry(i).second, slot.hash(i));
    } else {
      for (const auto& [key, record] : slot) queue(key, record, merged.hashOf(key));
    }
    // The table's records must be merged before it is released.
    for (std::size_t left = queued - mergedSoFar; left > 0; --left) mergeNext();
    Slot().swap(slot);
  }
  std::vector<Slot>().swap(slots);
  return outcome;
}

}  // namespace qvt
