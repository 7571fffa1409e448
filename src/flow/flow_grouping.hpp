// Merging the tables that analysers handed over into one table per flow kind.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "flow/flow_table.hpp"
#include "flow/merged_flow_table.hpp"

namespace qvt {

// Merges `slots` in hand-over order into `merged`, which may hold earlier tables' flows already,
// releasing each table once it is merged. A key seen first keeps that table's record; later
// records of the key are merged into it.
template <typename Table, typename Key, typename Record>
void mergeFlowTables(std::vector<Table>&& slots, MergedFlowTable<Key, Record>& merged) {
  std::size_t handedOver = 0;
  std::size_t largest = merged.size();
  for (const Table& slot : slots) {
    handedOver += slot.size();
    largest = std::max(largest, slot.size());
  }
  // Every record handed over at most, and the keys of the largest table at least.
  merged.reserve(merged.size() + handedOver, largest);
  for (Table& slot : slots) {
    for (const auto& [key, record] : slot) merged.merge(key, record);
    Table().swap(slot);
  }
  std::vector<Table>().swap(slots);
}

}  // namespace qvt
