// The allocator of flow tables, and prefetching the bucket a key will probe, so that the analyser
// can start the cache miss of a packet's table lookup several packets before it makes the lookup.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "flow/bucket_pool.hpp"
#include "flow/prefetch.hpp"

namespace qvt {

// The allocator of flow tables. A table keeps its buckets in one block, indexed by the low bits of
// the hash: the allocator remembers the block it allocated last, which only ever serves as a
// prefetch hint (a stale one costs a wasted prefetch, never a wrong read). Large blocks come from
// and go back to the bucket pool.
template <typename T>
class BucketTrackingAllocator {
 public:
  using value_type = T;
  // Every instance frees what any other allocated; the remembered block travels with the buckets.
  using is_always_equal = std::true_type;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  BucketTrackingAllocator() noexcept = default;
  template <typename U>
  BucketTrackingAllocator(const BucketTrackingAllocator<U>& other) noexcept  // NOLINT: rebinding converts
      : block_(other.block()), elementSize_(other.elementSize()), elementCount_(other.elementCount()) {}

  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    T* block = bytes >= BucketPool::kSmallestPooled ? static_cast<T*>(BucketPool::instance().take(bytes))
                                                    : std::allocator<T>().allocate(count);
    block_ = block;
    elementSize_ = sizeof(T);
    elementCount_ = count;
    return block;
  }
  void deallocate(T* block, std::size_t count) noexcept {
    if (block == block_) {
      block_ = nullptr;
      elementCount_ = 0;
    }
    const std::size_t bytes = count * sizeof(T);
    if (bytes >= BucketPool::kSmallestPooled) {
      BucketPool::instance().give(block, bytes);
    } else {
      std::allocator<T>().deallocate(block, count);
    }
  }

  [[nodiscard]] const void* block() const noexcept { return block_; }
  [[nodiscard]] std::size_t elementSize() const noexcept { return elementSize_; }
  [[nodiscard]] std::size_t elementCount() const noexcept { return elementCount_; }

  template <typename U>
  friend bool operator==(const BucketTrackingAllocator& /*a*/, const BucketTrackingAllocator<U>& /*b*/) noexcept {
    return true;
  }

 private:
  const void* block_ = nullptr;
  std::size_t elementSize_ = 0;
  std::size_t elementCount_ = 0;
};

// Starts loading the bucket where `table` begins to look for a key of hash `hash`. Tables grow by
// powers of two, so that bucket is the hash masked by the bucket count.
template <typename Table>
inline void prefetchBucket(const Table& table, std::size_t hash) {
  const auto allocator = table.get_allocator();
  const std::size_t buckets = table.bucket_count();
  if (allocator.block() == nullptr || buckets != allocator.elementCount()) return;
  const auto* first = static_cast<const unsigned char*>(allocator.block());
  const unsigned char* bucket = first + (hash & (buckets - 1)) * allocator.elementSize();
  prefetchForWrite(bucket);
  prefetchForWrite(bucket + allocator.elementSize() - 1);
}

}  // namespace qvt
