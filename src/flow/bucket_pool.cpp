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

namespace {

bool cut(std::size_t bytes) { return bytes <= BucketPool::kLargestCut; }

// A cut block spans whole pages, so that its pages can go back to the system on their own.
std::size_t cutBytes(std::size_t bytes) {
  const std::size_t page = platform::pageSize();
  return (bytes + page - 1) / page * page;
}

}  // namespace

BucketPool::~BucketPool() {
  for (SizeClass& sizeClass : classes_) {
    if (cut(sizeClass.bytes)) continue;  // in the slabs
    for (const IdleBlock& idle : sizeClass.blocks) platform::unmapPages(idle.block, sizeClass.bytes);
  }
  for (void* slab : slabs_) platform::unmapPages(slab, kSlabBytes);
}

BucketPool::SizeClass& BucketPool::classOf(std::size_t bytes) {
  for (SizeClass& sizeClass : classes_) {
    if (sizeClass.bytes == bytes) return sizeClass;
  }
  return classes_.emplace_back(SizeClass{bytes, {}, {}});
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
  // From the system, and back to it beyond the idle bound.
  if (void* block = fromSystem(bytes)) return block;
  {
    std::lock_guard lock(mutex_);  // as above: it was never taken
    takenBytes_ -= bytes;
  }
  throw std::bad_alloc();
}

void* BucketPool::fromSystem(std::size_t bytes) {
  if (!cut(bytes)) return platform::mapPages(bytes);
  void* block = nullptr;
  {
    std::lock_guard lock(mutex_);  // the slab and the blocks given back
    SizeClass* sizeClass = nullptr;
    try {
      sizeClass = &classOf(bytes);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    if (!sizeClass->givenBack.empty()) {
      block = sizeClass->givenBack.back();
      sizeClass->givenBack.pop_back();
    } else {
      const std::size_t span = cutBytes(bytes);
      if (static_cast<std::size_t>(slabEnd_ - slabNext_) < span) {
        // What is left of the slab stays unused: addresses, never memory.
        if (slabs_.size() == slabs_.capacity()) {
          try {
            slabs_.reserve(slabs_.size() + 8);
          } catch (const std::bad_alloc&) {
            return nullptr;
          }
        }
        void* slab = platform::mapPages(kSlabBytes);
        if (slab == nullptr) return nullptr;
        slabs_.push_back(slab);
        slabNext_ = static_cast<std::byte*>(slab);
        slabEnd_ = slabNext_ + kSlabBytes;
      }
      block = slabNext_;
      slabNext_ += span;
      return block;  // never touched: the system's zeroed pages
    }
  }
  if (platform::reusePages(block, bytes)) return block;
  toSystem(block, bytes);  // its addresses wait for the next take
  return nullptr;
}

void BucketPool::toSystem(void* block, std::size_t bytes) noexcept {
  if (!cut(bytes)) {
    platform::unmapPages(block, bytes);
    return;
  }
  platform::givePagesBack(block, bytes);
  std::lock_guard lock(mutex_);  // the blocks given back
  try {
    classOf(bytes).givenBack.push_back(block);
  } catch (const std::bad_alloc&) {
    // No room to list it: its pages are back with the system, and its addresses stay unused.
  }
}

void BucketPool::giveToSystem(void* block, std::size_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);  // the count of bytes taken
    takenBytes_ -= bytes;
  }
  toSystem(block, bytes);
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
    bool unlisted = false;  // no room to list the block among the idle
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
          classOf(bytes).blocks.push_back({block, ++gives_});
          idleBytes_ += bytes;
          kept = true;
        } catch (const std::bad_alloc&) {
          unlisted = true;
        }
      }
    }
    for (std::size_t i = 0; i < count; ++i) toSystem(leaving[i].block, leaving[i].bytes);
    // Nothing was left to make room with, or no room to list it: the block itself goes.
    if (!kept && (count == 0 || unlisted)) {
      toSystem(block, bytes);
      kept = true;
    }
  }
  if (bytes > kMaxIdleBytes) toSystem(block, bytes);
}

std::size_t BucketPool::idleBytes() const {
  std::lock_guard lock(mutex_);  // reads idleBytes_
  return idleBytes_;
}

}  // namespace qvt
