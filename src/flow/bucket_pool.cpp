#include "flow/bucket_pool.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "platform/page_memory.hpp"

namespace qvt {

BucketPool& BucketPool::instance() {
  static auto* const pool = new BucketPool();
  return *pool;
}

BucketPool::~BucketPool() {
  for (SizeClass& sizeClass : classes_) {
    for (const IdleBlock& idle : sizeClass.blocks) platform::unmapPages(idle.block, sizeClass.bytes);
  }
}

void* BucketPool::take(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);  // one table growth, not one packet
    takenBytes_ += bytes;
    mostTakenBytes_ = std::max(mostTakenBytes_, takenBytes_);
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
  {
    std::lock_guard lock(mutex_);  // as above: it was never taken
    takenBytes_ -= bytes;
  }
  throw std::bad_alloc();
}

void BucketPool::giveToSystem(void* block, std::size_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);  // the count of bytes taken
    takenBytes_ -= bytes;
  }
  platform::unmapPages(block, bytes);
}

std::size_t BucketPool::idleBound() const {
  const std::size_t belowTheMark = mostTakenBytes_ > takenBytes_ ? mostTakenBytes_ - takenBytes_ : 0;
  return std::min(kMaxIdleBytes, belowTheMark + kIdleAboveTheMark);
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
  {
    std::lock_guard lock(mutex_);  // as below
    takenBytes_ -= bytes;
  }
  for (bool kept = bytes > kMaxIdleBytes; !kept;) {
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);  // one table released, by an analyser or the sender
      while (idleBytes_ + bytes > idleBound() && count < leaving.size()) {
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
      if (idleBytes_ + bytes <= idleBound()) {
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
