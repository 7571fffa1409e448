// Merging the tables that analysers handed over into one table per flow kind.
#pragma once

#include <algorithm>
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
  for (Table& slot : slots) {
    for (const auto& [key, record] : slot) {
      const NewKeys newKeys = merged.size() - before < room ? NewKeys::Taken : NewKeys::Refused;
      if (!merged.merge(key, record, newKeys)) outcome.refusedPackets += record.packets;
    }
    Table().swap(slot);
  }
  std::vector<Table>().swap(slots);
  outcome.newKeys = merged.size() - before;
  return outcome;
}

}  // namespace qvt
