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

namespace qvt {

// What a merge did with the records handed over.
struct MergeOutcome {
  std::size_t newKeys = 0;           // keys the merged table did not hold before
  std::uint64_t refusedPackets = 0;  // packets of the records of new keys that found no room
};

// Merges `slots` in hand-over order into `merged`, which may hold earlier tables' flows already,
// releasing each table once it is merged. A key seen first keeps that table's record; later
// records of the key are merged into it. At most `room` new keys are taken in; the records of
// further new keys are dropped and their packets counted, while records of keys already held
// still merge.
template <typename Table, typename Key, typename Record>
MergeOutcome mergeFlowTables(std::vector<Table>&& slots, MergedFlowTable<Key, Record>& merged,
                             std::size_t room = std::numeric_limits<std::size_t>::max()) {
  using NewKeys = typename MergedFlowTable<Key, Record>::NewKeys;
  std::size_t handedOver = 0;
  std::size_t largest = merged.size();
  for (const Table& slot : slots) {
    handedOver += slot.size();
    largest = std::max(largest, slot.size());
  }
  // Every record handed over at most (as far as there is room), and the keys of the largest table
  // at least.
  merged.reserve(merged.size() + std::min(handedOver, room),
                 std::min(largest, merged.size() + std::min(handedOver, room)));
  const std::size_t before = merged.size();
  MergeOutcome outcome;
  // Records are merged in order, kMergeAhead after their hash was worked out and their index slot
  // asked for, and half that after the record their slot points to was asked for: a merged table
  // of millions of flows is far larger than the caches, and each lookup would wait for memory.
  constexpr std::size_t kMergeAhead = 16;
  struct Waiting {
    const Key* key = nullptr;
    const Record* record = nullptr;
    std::uint64_t hash = 0;
  };
  std::array<Waiting, kMergeAhead> waiting{};
  std::size_t queued = 0;
  std::size_t mergedSoFar = 0;
  auto mergeNext = [&] {
    const Waiting& next = waiting[mergedSoFar % kMergeAhead];
    const NewKeys newKeys = merged.size() - before < room ? NewKeys::Taken : NewKeys::Refused;
    if (!merged.merge(*next.key, *next.record, newKeys, next.hash)) outcome.refusedPackets += next.record->packets;
    ++mergedSoFar;
  };
  for (Table& slot : slots) {
    for (const auto& [key, record] : slot) {
      if (queued - mergedSoFar == kMergeAhead) mergeNext();
      const std::uint64_t hash = merged.hashOf(key);
      merged.prefetchSlot(hash);
      waiting[queued % kMergeAhead] = {&key, &record, hash};
      ++queued;
      if (queued - mergedSoFar > kMergeAhead / 2)
        merged.prefetchRecord(waiting[(queued - kMergeAhead / 2) % kMergeAhead].hash);
    }
    // The table's records must be merged before it is released.
    for (std::size_t left = queued - mergedSoFar; left > 0; --left) mergeNext();
    Table().swap(slot);
  }
  std::vector<Table>().swap(slots);
  outcome.newKeys = merged.size() - before;
  return outcome;
}

}  // namespace qvt
