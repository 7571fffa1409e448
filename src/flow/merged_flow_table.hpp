// The flows of one partition of a kind in one export cycle (see partitioned_flow_table.hpp),
// merged from every table the analysers handed over. Records sit back to back in the order their
// keys were first seen, in blocks of a fixed size; a small open-addressing index of 4-byte slots,
// each a record's position and a few bits of its key's hash, finds a key. The records are only
// appended, so a cycle touches each byte of its records once, and the blocks never move: a table
// of millions of flows grows without a copy, and holds at most one block it does not use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "flow/bucket_pool.hpp"
#include "flow/flow_key.hpp"
#include "flow/flow_merge.hpp"
#include "flow/flow_record.hpp"
#include "flow/pooled_array.hpp"
#include "flow/prefetch.hpp"

namespace qvt {

template <typename Key, typename Record>
class MergedFlowTable {
 public:
  using Entry = std::pair<Key, Record>;
  // 4 096 records a block: 192 KiB of IPv4 flows, 288 KiB of IPv6 ones. A kind's cycle is a
  // table per partition, each with a block it is filling: smaller blocks than one table of the
  // kind would take keep what the partitions leave unused small (16 384 records a block gave the
  // 4 000 000-flow replay 30 MiB more at its peak), and are still pages of the bucket pool.
  static constexpr std::size_t kBlockShift = 12;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const { return table_->at(position_); }
    pointer operator->() const { return &table_->at(position_); }
    const_iterator& operator++() {
      ++position_;
      return *this;
    }
    const_iterator operator++(int) {  // NOLINT(cert-dcl21-cpp): the iterator's usual form
      const_iterator before = *this;
      ++position_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.position_ == b.position_; }

   private:
    friend class MergedFlowTable;
    const_iterator(const MergedFlowTable* table, std::size_t position) : table_(table), position_(position) {}
    const MergedFlowTable* table_ = nullptr;
    std::size_t position_ = 0;
  };

  // An index for `keys` distinct keys before it has to grow; records take their blocks as they
  // come, so `flows` asks for nothing but room in the list of blocks.
  void reserve(std::size_t flows, std::size_t keys) {
    blocks_.reserve((flows + kBlockSize - 1) >> kBlockShift);
    if (indexCapacityFor(keys) > index_.size()) rebuildIndex(indexCapacityFor(keys));
  }

  // A record handed over: kept as it is for a new key, merged into the kept record otherwise.
  // With NewKeys::Refused a new key is not taken in: false, and the table is unchanged.
  enum class NewKeys : std::uint8_t { Taken, Refused };
  bool merge(const Key& key, const Record& record, NewKeys newKeys = NewKeys::Taken) {
    return merge(key, record, newKeys, hashOf(key));
  }
  // The same, with `hash` = hashOf(key) worked out beforehand.
  bool merge(const Key& key, const Record& record, NewKeys newKeys, std::uint64_t hash) {
    if (4 * (size_ + 1) > 3 * index_.size()) rebuildIndex(indexCapacityFor(size_ + 1));
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t probe = homeOf(hash);; probe = nextOf(probe)) {
      std::uint32_t& slot = index_[probe];
      if (slot == 0) {
        if (newKeys == NewKeys::Refused) return false;
        append(key, record);
        slot = tag | static_cast<std::uint32_t>(size_);
        return true;
      }
      if ((slot & ~positionMask_) == tag) {
        Entry& kept = at(positionIn(slot));
        if (kept.first == key) {
          mergeFlowRecord(kept.second, record);
          return true;
        }
      }
    }
  }

  std::uint64_t hashOf(const Key& key) const { return hash_(key); }

  // Hints for a merge of a key of this hash a little later: the index slot its probe starts at,
  // and, once that slot is in the cache, the record it points to. They change nothing.
  void prefetchSlot(std::uint64_t hash) const {
    if (!index_.empty()) prefetchForRead(&index_[homeOf(hash)]);
  }
  void prefetchRecord(std::uint64_t hash) const {
    if (index_.empty()) return;
    const std::uint32_t slot = index_[homeOf(hash)];
    if (slot != 0 && (slot & ~positionMask_) == tagOf(hash)) prefetchForWrite(&at(positionIn(slot)));
  }

  const Record* find(const Key& key) const {
    if (index_.empty()) return nullptr;
    const std::uint64_t hash = hash_(key);
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t probe = homeOf(hash); index_[probe] != 0; probe = nextOf(probe)) {
      const std::uint32_t slot = index_[probe];
      if ((slot & ~positionMask_) != tag) continue;
      const Entry& kept = at(positionIn(slot));
      if (kept.first == key) return &kept.second;
    }
    return nullptr;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  // A block's records live in pages of their own, which go back to the bucket pool with the block:
  // the next cycle's merge takes them there instead of faulting in fresh pages, and what the pool
  // does not keep leaves the process once it is sent, instead of staying in the heap.
  struct BlockPages {
    void operator()(Entry* block) const noexcept { BucketPool::instance().give(block, kBlockBytes); }
  };
  using Block = std::unique_ptr<Entry[], BlockPages>;

  // Visits every record in order, `visit(key, record)`, and gives the memory back as it goes: the
  // index first, then each block once its records have been visited. The table is empty after.
  template <typename Visit>
  void drain(Visit&& visit) {
    releaseIndex();
    for (std::size_t position = 0; position < size_; ++position) {
      const Entry& entry = at(position);
      visit(entry.first, entry.second);
      if ((position & (kBlockSize - 1)) == kBlockSize - 1) blocks_[position >> kBlockShift].reset();
    }
    release();
  }

  // Gives the index back and keeps the records, for a table that from here on is only walked in
  // order or drained: a cycle taken to be sent. The next cycle's index, sized as this one grew,
  // takes its pages from the pool while this cycle is sent, instead of beside it. A later find()
  // sees no record; a merge builds the index again.
  void dropIndex() { releaseIndex(); }

  // Empties the table and gives its memory back.
  void release() {
    std::vector<Block>().swap(blocks_);
    releaseIndex();
    size_ = 0;
  }

 private:
  Entry& at(std::size_t position) { return blocks_[position >> kBlockShift][position & (kBlockSize - 1)]; }
  const Entry& at(std::size_t position) const { return blocks_[position >> kBlockShift][position & (kBlockSize - 1)]; }

  void append(const Key& key, const Record& record) {
    if ((size_ & (kBlockSize - 1)) == 0) {
      blocks_.reserve(blocks_.size() + 1);
      blocks_.emplace_back(static_cast<Entry*>(BucketPool::instance().take(kBlockBytes)));
    }
    new (&at(size_)) Entry(key, record);
    ++size_;
  }

  // A key's probe starts at its hash's low 32 bits scaled to the slots (the index need not be a
  // power of two) and goes on to the next slot, round to the first after the last.
  std::size_t homeOf(std::uint64_t hash) const {
    return static_cast<std::size_t>(((hash & 0xFFFFFFFFu) * index_.size()) >> 32);
  }
  std::size_t nextOf(std::size_t probe) const { return probe + 1 == index_.size() ? 0 : probe + 1; }
  // A slot is 0 when free, else the record's position + 1 in its low bits and, in the bits that
  // positions never reach, the same bits of the hash's upper half: most slots of other keys are
  // passed over without a look at their records.
  std::uint32_t tagOf(std::uint64_t hash) const { return static_cast<std::uint32_t>(hash >> 32) & ~positionMask_; }
  std::size_t positionIn(std::uint32_t slot) const { return (slot & positionMask_) - 1; }

  // At most three quarters of the slots in use, and at least half once the index has grown: a
  // probe ends after a few slots, most often in the cache line it began in. Growing by half keeps
  // 5 to 8 bytes of index a record.
  static std::size_t indexCapacityFor(std::size_t keys) {
    std::size_t capacity = 1024;
    while (3 * capacity < 4 * keys) capacity += capacity / 2;
    // Positions + 1 and the slot numbers must fit in 32 bits.
    if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    return capacity;
  }

  void rebuildIndex(std::size_t capacity) {
    // The old index goes first, and to the system: growing never holds both, and the pool does not
    // keep the smaller sizes an index grew through (about twice the final index) for a next cycle
    // that may never grow through them.
    index_.releaseToSystem();
    index_ = PooledArray<std::uint32_t>(capacity);
    std::uint32_t mask = 0;
    while (mask < capacity) mask = mask << 1 | 1;  // every position + 1 up to the slot count
    positionMask_ = mask;
    for (std::size_t position = 0; position < size_; ++position) {
      const std::uint64_t hash = hash_(at(position).first);
      std::size_t probe = homeOf(hash);
      while (index_[probe] != 0) probe = nextOf(probe);
      index_[probe] = tagOf(hash) | static_cast<std::uint32_t>(position + 1);
    }
  }

  void releaseIndex() {
    index_ = PooledArray<std::uint32_t>();
    positionMask_ = 0;
  }

  static constexpr std::size_t kBlockBytes = kBlockSize * sizeof(Entry);
  static_assert(std::is_trivially_destructible_v<Entry>);
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  // The slots (see tagOf); positions below 2^32 - 1: a cycle never holds four billion flows of a kind.
  PooledArray<std::uint32_t> index_;
  std::uint32_t positionMask_ = 0;  // the low bits of a slot that hold a position + 1
  FlowKeyHash hash_;
};

}  // namespace qvt
