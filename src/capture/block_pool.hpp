// Fixed-size blocks of memory kept for reuse, so that the capture path allocates nothing once it
// has warmed up. Any thread may release a block; a thread that acquires takes every released
// block at once into a stock of its own, so no two threads ever race for the same block.
#pragma once

#include <atomic>
#include <cstddef>

namespace qvt {

class BlockPool {
 public:
  // At most `maxIdleBlocks` blocks are kept; a block released beyond that goes back to the heap.
  // Made with new and never destroyed: every thread's stock refers to its pool until the thread ends.
  BlockPool(std::size_t blockSize, std::size_t maxIdleBlocks);
  ~BlockPool() = delete;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of blockSize() bytes, aligned for any fundamental type; throws std::bad_alloc.
  void* acquire();
  // Any thread; the block must come from acquire() of this pool.
  void release(void* block) noexcept;

  std::size_t blockSize() const { return blockSize_; }
  // Blocks kept for reuse now, in every thread's stock and among the released ones.
  std::size_t idleBlocks() const { return idle_.load(std::memory_order_relaxed); }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct ThreadStocks;

  // This thread's stock of this pool; null for a pool that keeps no stocks.
  FreeBlock** localStock();
  void returnStock(FreeBlock* blocks) noexcept;
  void pushReleased(FreeBlock* first, FreeBlock* last) noexcept;

  std::size_t blockSize_;
  std::size_t maxIdle_;
  std::size_t index_;
  // Released blocks; push is a compare-and-swap, take is an exchange of the whole list, so a
  // block is never seen by two takers and no ABA can arise. Release/acquire order a block's
  // last use before its next one.
  std::atomic<FreeBlock*> released_{nullptr};
  // Only an approximate bound on what is kept: relaxed.
  std::atomic<std::size_t> idle_{0};
};

}  // namespace qvt
