// The flows of one kind in one export cycle, split by key hash into a fixed number of merged
// tables, so that several analysers can merge into one kind at once, each into a partition of its
// own. A key lives in one partition only; the table is walked partition after partition.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "flow/bucket_pool.hpp"
#include "flow/merged_flow_table.hpp"

namespace qvt {

// Eight partitions: as many analysers as merge a kind at once in a replay of millions of flows
// (sixteen gave no more), and each partition a table of its own whose index keeps every bit of
// the hash it had (see partitionOf).
inline constexpr std::size_t kMergePartitionBits = 3;
inline constexpr std::size_t kMergePartitions = std::size_t{1} << kMergePartitionBits;

// The partition of a key of this hash. The bits come from the hash's upper half just above bit
// 32, which a partition's index uses neither for a key's home slot (the low half) nor for its tag
// (the bits above the position mask of an index of 1 024 slots or more).
inline std::size_t partitionOf(std::uint64_t hash) {
  return static_cast<std::size_t>(hash >> 32) & (kMergePartitions - 1);
}

// One batch table's records and their keys' hashes, partition after partition, in one block:
// the merge into a partition need not hash a key again, and a batch's hand-over takes one block
// per kind, from the bucket pool where it is large, instead of memory of the heap's per piece.
template <typename Key, typename Record>
class SplitFlows {
 public:
  using Entry = std::pair<Key, Record>;
  static_assert(std::is_trivially_destructible_v<Entry>);

  explicit SplitFlows(std::size_t flows)
      : flows_(flows),
        bytes_(blockBytes(flows)),
        block_(pooled() ? BucketPool::instance().take(bytes_) : ::operator new(bytes_)) {}
  ~SplitFlows() {
    if (pooled()) {
      BucketPool::instance().give(block_, bytes_);
    } else {
      ::operator delete(block_);
    }
  }
  SplitFlows(const SplitFlows&) = delete;
  SplitFlows& operator=(const SplitFlows&) = delete;
  SplitFlows(SplitFlows&&) = delete;
  SplitFlows& operator=(SplitFlows&&) = delete;

  Entry* entries() const { return static_cast<Entry*>(block_); }
  std::uint64_t* hashes() const {
    return reinterpret_cast<std::uint64_t*>(static_cast<char*>(block_) + hashesAt(flows_));
  }

 private:
  static std::size_t hashesAt(std::size_t flows) { return (flows * sizeof(Entry) + 7) & ~std::size_t{7}; }
  // Large blocks in powers of two, so that the pool serves one batch's from another's.
  static std::size_t blockBytes(std::size_t flows) {
    const std::size_t bytes = std::max<std::size_t>(hashesAt(flows) + flows * sizeof(std::uint64_t), 8);
    if (bytes < BucketPool::kSmallestPooled) return bytes;
    std::size_t rounded = BucketPool::kSmallestPooled;
    while (rounded < bytes) rounded *= 2;
    return rounded;
  }
  bool pooled() const { return bytes_ >= BucketPool::kSmallestPooled; }

  std::size_t flows_;
  std::size_t bytes_;
  void* block_;
};

// The records of one partition of a batch table: a range of its SplitFlows, which lives while
// any of its pieces waits for its merge.
template <typename Key, typename Record>
class FlowPiece {
 public:
  using Entry = std::pair<Key, Record>;
  FlowPiece() = default;
  FlowPiece(std::shared_ptr<const SplitFlows<Key, Record>> flows, std::size_t begin, std::size_t end)
      : flows_(std::move(flows)), begin_(begin), end_(end) {}

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  const Entry* begin() const { return flows_ ? flows_->entries() + begin_ : nullptr; }
  const Entry* end() const { return flows_ ? flows_->entries() + end_ : nullptr; }
  const Entry& entry(std::size_t i) const { return flows_->entries()[begin_ + i]; }
  std::uint64_t hash(std::size_t i) const { return flows_->hashes()[begin_ + i]; }
  void swap(FlowPiece& other) noexcept {
    flows_.swap(other.flows_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

 private:
  std::shared_ptr<const SplitFlows<Key, Record>> flows_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A batch table's records split by partition, ready to be handed over.
template <typename Key, typename Record>
struct SplitFlowTable {
  std::array<FlowPiece<Key, Record>, kMergePartitions> pieces;
  std::size_t flows = 0;
};

// Splits `table` by partition: one pass over its records for their hashes under `hash` (the
// merged table's), kept in `scratch`, and one that copies each record and its hash to its
// partition's place in the block.
template <typename Key, typename Record, typename Table, typename Hash>
SplitFlowTable<Key, Record> splitByPartition(const Table& table, const Hash& hash,
                                             std::vector<std::uint64_t>& scratch) {
  SplitFlowTable<Key, Record> split;
  split.flows = table.size();
  if (table.empty()) return split;
  scratch.clear();
  scratch.reserve(table.size());
  std::array<std::size_t, kMergePartitions> next{};
  for (const auto& entry : table) {
    scratch.push_back(hash(entry.first));
    ++next[partitionOf(scratch.back())];
  }
  std::array<std::size_t, kMergePartitions> begins{};
  for (std::size_t p = 0, at = 0; p < kMergePartitions; ++p) {
    begins[p] = at;
    at += std::exchange(next[p], at);
  }
  auto block = std::make_shared<SplitFlows<Key, Record>>(table.size());
  std::pair<Key, Record>* entries = block->entries();
  std::uint64_t* hashes = block->hashes();
  std::size_t i = 0;
  for (const auto& entry : table) {
    const std::uint64_t h = scratch[i++];
    const std::size_t at = next[partitionOf(h)]++;
    new (&entries[at]) std::pair<Key, Record>(entry.first, entry.second);
    hashes[at] = h;
  }
  for (std::size_t p = 0; p < kMergePartitions; ++p) {
    if (next[p] > begins[p]) split.pieces[p] = FlowPiece<Key, Record>(block, begins[p], next[p]);
  }
  return split;
}

template <typename Key, typename Record>
class PartitionedFlowTable {
 public:
  using Partition = MergedFlowTable<Key, Record>;
  using Entry = typename Partition::Entry;
  using NewKeys = typename Partition::NewKeys;
  static constexpr std::size_t kBlockSize = Partition::kBlockSize;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const { return *at_; }
    pointer operator->() const { return &*at_; }
    const_iterator& operator++() {
      ++at_;
      skipEmpty();
      return *this;
    }
    const_iterator operator++(int) {  // NOLINT(cert-dcl21-cpp): the iterator's usual form
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.partition_ == b.partition_ && (a.partition_ == kMergePartitions || a.at_ == b.at_);
    }

   private:
    friend class PartitionedFlowTable;
    const_iterator(const PartitionedFlowTable* table, std::size_t partition) : table_(table), partition_(partition) {
      if (partition_ < kMergePartitions) at_ = table_->parts_[partition_].begin();
      skipEmpty();
    }
    void skipEmpty() {
      while (partition_ < kMergePartitions && at_ == table_->parts_[partition_].end()) {
        if (++partition_ < kMergePartitions) at_ = table_->parts_[partition_].begin();
      }
    }
    const PartitionedFlowTable* table_ = nullptr;
    std::size_t partition_ = kMergePartitions;
    typename Partition::const_iterator at_;
  };

  Partition& partition(std::size_t p) { return parts_[p]; }
  const Partition& partition(std::size_t p) const { return parts_[p]; }
  Partition& partitionFor(std::uint64_t hash) { return parts_[partitionOf(hash)]; }

  std::uint64_t hashOf(const Key& key) const { return parts_[0].hashOf(key); }

  // As MergedFlowTable::merge, into the key's partition.
  bool merge(const Key& key, const Record& record, NewKeys newKeys = NewKeys::Taken) {
    const std::uint64_t hash = hashOf(key);
    return partitionFor(hash).merge(key, record, newKeys, hash);
  }

  // Room for `flows` records and `keys` keys spread evenly over the partitions, with an eighth
  // more for the spread of the hash.
  void reserve(std::size_t flows, std::size_t keys) {
    const auto share = [](std::size_t n) { return n == 0 ? 0 : n / kMergePartitions + n / (8 * kMergePartitions) + 1; };
    for (Partition& part : parts_) part.reserve(share(flows), share(keys));
  }

  const Record* find(const Key& key) const { return parts_[partitionOf(hashOf(key))].find(key); }

  std::size_t size() const {
    std::size_t size = 0;
    for (const Partition& part : parts_) size += part.size();
    return size;
  }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, kMergePartitions}; }

  // As MergedFlowTable::drain, partition after partition.
  template <typename Visit>
  void drain(Visit&& visit) {
    for (Partition& part : parts_) part.drain(visit);
  }
  void dropIndex() {
    for (Partition& part : parts_) part.dropIndex();
  }
  void release() {
    for (Partition& part : parts_) part.release();
  }

 private:
  std::array<Partition, kMergePartitions> parts_;
};

}  // namespace qvt
