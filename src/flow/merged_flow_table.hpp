// The flows of one kind in one export cycle, merged from every table the analysers handed over.
// Records sit back to back in the order their keys were first seen; a small open-addressing
// index of hash tags and positions finds a key. The index stays small enough for the caches
// while the records are only appended, so a cycle touches each byte of its records once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "flow/flow_key.hpp"
#include "flow/flow_merge.hpp"
#include "flow/flow_record.hpp"

namespace qvt {

template <typename Key, typename Record>
class MergedFlowTable {
 public:
  using Entry = std::pair<Key, Record>;

  // Room for `flows` records (address space only, until they are written) and an index for
  // `keys` distinct keys before it has to grow. Asked again and again as tables arrive, it grows
  // by at least half each time, so that the records are moved a bounded number of times.
  void reserve(std::size_t flows, std::size_t keys) {
    if (flows > entries_.capacity()) entries_.reserve(std::max(flows, entries_.capacity() + entries_.capacity() / 2));
    if (indexCapacityFor(keys) > index_.size()) rebuildIndex(indexCapacityFor(keys));
  }

  // A record handed over: kept as it is for a new key, merged into the kept record otherwise.
  // With NewKeys::Refused a new key is not taken in: false, and the table is unchanged.
  enum class NewKeys : std::uint8_t { Taken, Refused };
  bool merge(const Key& key, const Record& record, NewKeys newKeys = NewKeys::Taken) {
    if (2 * (entries_.size() + 1) > index_.size()) rebuildIndex(indexCapacityFor(entries_.size() + 1));
    const std::uint64_t hash = hash_(key);
    const std::uint64_t tag = hash >> 32;
    for (std::size_t at = static_cast<std::size_t>(hash) & mask_;; at = (at + 1) & mask_) {
      std::uint64_t& slot = index_[at];
      if (slot == 0) {
        if (newKeys == NewKeys::Refused) return false;
        entries_.emplace_back(key, record);
        slot = tag << 32 | entries_.size();
        return true;
      }
      if (slot >> 32 == tag) {
        Entry& kept = entries_[(slot & 0xFFFFFFFFu) - 1];
        if (kept.first == key) {
          mergeFlowRecord(kept.second, record);
          return true;
        }
      }
    }
  }

  const Record* find(const Key& key) const {
    if (index_.empty()) return nullptr;
    const std::uint64_t hash = hash_(key);
    for (std::size_t at = static_cast<std::size_t>(hash) & mask_; index_[at] != 0; at = (at + 1) & mask_) {
      const Entry& kept = entries_[(index_[at] & 0xFFFFFFFFu) - 1];
      if (index_[at] >> 32 == hash >> 32 && kept.first == key) return &kept.second;
    }
    return nullptr;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Empties the table and gives its memory back.
  void release() {
    std::vector<Entry>().swap(entries_);
    std::vector<std::uint64_t>().swap(index_);
    mask_ = 0;
  }

 private:
  // At most half the slots in use: a probe ends after about two slots.
  static std::size_t indexCapacityFor(std::size_t keys) {
    std::size_t capacity = 1024;
    while (capacity < 2 * keys) capacity *= 2;
    return capacity;
  }

  void rebuildIndex(std::size_t capacity) {
    index_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (std::size_t position = 0; position < entries_.size(); ++position) {
      const std::uint64_t hash = hash_(entries_[position].first);
      std::size_t at = static_cast<std::size_t>(hash) & mask_;
      while (index_[at] != 0) at = (at + 1) & mask_;
      index_[at] = (hash >> 32) << 32 | (position + 1);
    }
  }

  std::vector<Entry> entries_;
  // 0 for a free slot (positions are below 2^32: a cycle never holds four billion flows), else the key's upper 32 hash
  // bits over its position + 1.
  std::vector<std::uint64_t> index_;
  std::size_t mask_ = 0;
  FlowKeyHash hash_;
};

using TcpV4MergedTable = MergedFlowTable<FlowKeyV4, TcpFlowRecord>;
using UdpV4MergedTable = MergedFlowTable<FlowKeyV4, UdpFlowRecord>;
using TcpV6MergedTable = MergedFlowTable<FlowKeyV6, TcpFlowRecord>;
using UdpV6MergedTable = MergedFlowTable<FlowKeyV6, UdpFlowRecord>;

}  // namespace qvt
