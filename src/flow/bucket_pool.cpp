#include "flow/bucket_pool.hpp"

#include <array>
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
      void* block = sizeClass.blocks.back().block;
      sizeClass.blocks.pop_back();
      idleBytes_ -= bytes;
      return block;
    }
  }
  // Straight from the system, and back to it beyond the idle bound.
  if (void* block = platform::mapPages(bytes)) return block;
  throw std::bad_alloc();
}

BucketPool::IdleBlock* BucketPool::oldestIdle() {
  IdleBlock* oldest = nullptr;
  for (SizeClass& sizeClass : classes_) {
    if (!sizeClass.blocks.empty() && (oldest == nullptr || sizeClass.blocks.front().givenAt < oldest->givenAt)) {
      oldest = &sizeClass.blocks.front();
    }
  }
  return oldest;
}

void BucketPool::give(void* block, std::size_t bytes) noexcept {
  // Blocks that make room go back to the system outside the lock, a few at a time.
  struct Leaving {
    void* block;
    std::size_t bytes;
  };
  std::array<Leaving, 8> leaving{};
  for (bool kept = bytes > kMaxIdleBytes; !kept;) {
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);  // one table released, by an analyser or the sender
      while (idleBytes_ + bytes > kMaxIdleBytes && count < leaving.size()) {
        IdleBlock* oldest = oldestIdle();
        if (oldest == nullptr) break;
        for (SizeClass& sizeClass : classes_) {
          if (sizeClass.blocks.empty() || &sizeClass.blocks.front() != oldest) continue;
          leaving[count++] = {oldest->block, sizeClass.bytes};
          idleBytes_ -= sizeClass.bytes;
          sizeClass.blocks.erase(sizeClass.blocks.begin());
          break;
        }
      }
      if (idleBytes_ + bytes <= kMaxIdleBytes) {
        try {
          SizeClass* found = nullptr;
          for (SizeClass& sizeClass : classes_) {
            if (sizeClass.bytes == bytes) found = &sizeClass;
          }
          if (found == nullptr) found = &classes_.emplace_back(SizeClass{bytes, {}});
          found->blocks.push_back({block, ++gives_});
          idleBytes_ += bytes;
        } catch (const std::bad_alloc&) {
          // No room to keep it: it goes back to the system.
          platform::unmapPages(block, bytes);
        }
        kept = true;
      }
    }
    for (std::size_t i = 0; i < count; ++i) platform::unmapPages(leaving[i].block, leaving[i].bytes);
    // Nothing was left to make room with: the block itself goes.
    if (!kept && count == 0) {
      platform::unmapPages(block, bytes);
      kept = true;
    }
  }
  if (bytes > kMaxIdleBytes) platform::unmapPages(block, bytes);
}

std::size_t BucketPool::idleBytes() const {
  std::lock_guard lock(mutex_);  // reads idleBytes_
  return idleBytes_;
}

}  // namespace qvt
