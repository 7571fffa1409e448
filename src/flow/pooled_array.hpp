// A fixed array of zeroed values whose memory, when large, comes from the bucket pool and goes
// back to it: a cycle's table index of millions of slots reuses the pages of the cycle before
// instead of faulting in fresh ones.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "flow/bucket_pool.hpp"
#include "platform/page_memory.hpp"

namespace qvt {

template <typename T>
class PooledArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= alignof(std::max_align_t));

 public:
  PooledArray() = default;
  // `count` values, every byte zero; throws std::bad_alloc.
  explicit PooledArray(std::size_t count) : size_(count) {
    if (count == 0) return;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    data_ = pooled() ? static_cast<T*>(BucketPool::instance().take(bytes())) : std::allocator<T>().allocate(count);
    std::memset(static_cast<void*>(data_), 0, bytes());
  }
  ~PooledArray() { release(); }
  PooledArray(const PooledArray&) = delete;
  PooledArray& operator=(const PooledArray&) = delete;
  PooledArray(PooledArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PooledArray& operator=(PooledArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Empties the array and gives its memory to the system, not to the pool: for an array that
  // nothing will ask for again at its size, such as an index that has grown past it.
  void releaseToSystem() noexcept {
    if (data_ != nullptr && pooled()) {
      BucketPool::instance().giveToSystem(data_, bytes());
      data_ = nullptr;
      size_ = 0;
    }
    release();
  }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::size_t bytes() const { return size_ * sizeof(T); }
  bool pooled() const { return bytes() >= BucketPool::kSmallestPooled; }
  void release() noexcept {
    if (data_ == nullptr) return;
    if (pooled()) {
      BucketPool::instance().give(data_, bytes());
    } else {
      std::allocator<T>().deallocate(data_, size_);
    }
    data_ = nullptr;
    size_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qvt
