#include "flow/bucket_pool.hpp"

#include <new>

#include "platform/page_memory.hpp"

namespace qvt {

BucketPool& BucketPool::instance() {
  static auto* const pool = new BucketPool();
  return *pool;
}

void* BucketPool::take(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);  // one table growth, not one packet
    for (SizeClass& sizeClass : classes_) {
      if (sizeClass.bytes != bytes || sizeClass.blocks.empty()) continue;
      void* block = sizeClass.blocks.back();
      sizeClass.blocks.pop_back();
      idleBytes_ -= bytes;
      return block;
    }
  }
  // Straight from the system, and back to it beyond the idle bound.
  if (void* block = platform::mapPages(bytes)) return block;
  throw std::bad_alloc();
}

void BucketPool::give(void* block, std::size_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);  // one table released, by an analyser or the sender
    if (idleBytes_ + bytes <= kMaxIdleBytes) {
      try {
        SizeClass* found = nullptr;
        for (SizeClass& sizeClass : classes_) {
          if (sizeClass.bytes == bytes) found = &sizeClass;
        }
        if (found == nullptr) found = &classes_.emplace_back(SizeClass{bytes, {}});
        found->blocks.push_back(block);
        idleBytes_ += bytes;
        return;
      } catch (const std::bad_alloc&) {
        // No room to keep it: it goes back to the system.
      }
    }
  }
  platform::unmapPages(block, bytes);
}

std::size_t BucketPool::idleBytes() const {
  std::lock_guard lock(mutex_);  // reads idleBytes_
  return idleBytes_;
}

}  // namespace qvt
