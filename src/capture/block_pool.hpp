// Fixed-size blocks of memory kept for reuse, so that the capture path allocates nothing once it
// has warmed up. Any thread may release a block; a thread that acquires takes every released
// block at once into a stock of its own, so no two threads ever race for the same block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qvt {

class BlockPool {
 public:
  // Where blocks come from. Heap: a block released beyond the idle bound is freed, and the heap
  // keeps it in its own high-water mark. Pages: blocks are cut from slabs of the system's pages,
  // and a block released beyond the idle bound gives its pages back to the system (all but the
  // first, which keeps it on a list of blocks to use again); what a burst took leaves the process
  // when the burst is over, without a mapping made or unmade per block. For large blocks.
  enum class Source : std::uint8_t { Heap, Pages };
  // Blocks cut from one slab of a pool of pages.
  static constexpr std::size_t kSlabBlocks = 64;

  // At most `maxIdleBlocks` blocks are kept ready; a block released beyond that goes back to the
  // heap or the system. A pool of pages rounds its blocks up to whole pages.
  // Made with new and never destroyed: every thread's stock refers to its pool until the thread ends.
  BlockPool(std::size_t blockSize, std::size_t maxIdleBlocks, Source source = Source::Heap);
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
  // A pool of pages: the blocks whose pages went back to the system, which it hands out again
  // before it cuts new ones.
  std::size_t blocksGivenBack() const;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct ThreadStocks;

  // This thread's stock of this pool; null for a pool that keeps no stocks.
  FreeBlock** localStock();
  void returnStock(FreeBlock* blocks) noexcept;
  void pushReleased(FreeBlock* first, FreeBlock* last) noexcept;
  void* acquireFromPages();
  void giveBack(void* block) noexcept;

  std::size_t blockSize_;
  std::size_t maxIdle_;
  std::size_t index_;
  // Released blocks; push is a compare-and-swap, take is an exchange of the whole list, so a
  // block is never seen by two takers and no ABA can arise. Release/acquire order a block's
  // last use before its next one.
  std::atomic<FreeBlock*> released_{nullptr};
  // Only an approximate bound on what is kept: relaxed.
  std::atomic<std::size_t> idle_{0};

  // A pool of pages only: bytes at the start of a block that stay when the rest is given back.
  std::size_t keptBytes_ = 0;
  // Slabs and blocks given back: the slow way of a pool of pages, after the stocks.
  mutable std::mutex pagesMutex_;  // guards the three below
  std::byte* slabNext_ = nullptr;
  std::byte* slabEnd_ = nullptr;
  FreeBlock* givenBack_ = nullptr;
  std::size_t givenBackCount_ = 0;
};

}  // namespace qvt
