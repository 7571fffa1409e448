#include "capture/block_pool.hpp"

#include <array>
#include <new>

#include "platform/page_memory.hpp"

#if defined(_WIN32)
#include <pthread.h>
#endif

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace qvt {
namespace {

constexpr std::size_t kMaxPools = 8;
// Pools are made once per process; each has its slot in every thread's stocks.
std::atomic<std::size_t> poolCount{0};

}  // namespace

// Every thread's blocks taken from the pools and not yet handed out; given back when it ends.
struct BlockPool::ThreadStocks {
  std::array<FreeBlock*, kMaxPools> blocks{};
  std::array<BlockPool*, kMaxPools> pools{};

  ThreadStocks() = default;
  ThreadStocks(const ThreadStocks&) = delete;
  ThreadStocks& operator=(const ThreadStocks&) = delete;
  ~ThreadStocks() {
    for (std::size_t i = 0; i < kMaxPools; ++i) {
      if (pools[i] && blocks[i]) pools[i]->returnStock(blocks[i]);
    }
  }
};

BlockPool::BlockPool(std::size_t blockSize, std::size_t maxIdleBlocks, Source source)
    : blockSize_(blockSize < sizeof(FreeBlock) ? sizeof(FreeBlock) : blockSize),
      maxIdle_(maxIdleBlocks),
      index_(poolCount.fetch_add(1)) {
  if (source == Source::Pages) {
    keptBytes_ = platform::pageSize();
    blockSize_ = (blockSize_ + keptBytes_ - 1) / keptBytes_ * keptBytes_;
  }
  // A fixed handful of pools exists (chunks, batches, queue nodes). One more has no slot in the
  // threads' stocks: it keeps nothing ready and passes every block to and from the heap or the
  // system.
  if (index_ >= kMaxPools) maxIdle_ = 0;
}

#if defined(_WIN32)
// MinGW frees a thread's thread_local storage before the destructors of the objects in it run,
// so there the stocks live on the heap and a thread-exit key, which is handed the pointer itself,
// gives them back.
BlockPool::FreeBlock** BlockPool::localStock() {
  if (index_ >= kMaxPools) return nullptr;
  struct ExitKey {
    pthread_key_t key{};
    bool made = false;
  };
  static const ExitKey exitKey = [] {
    ExitKey made;
    made.made = pthread_key_create(&made.key, [](void* stocks) { delete static_cast<ThreadStocks*>(stocks); }) == 0;
    return made;
  }();
  // Without a key a thread's stock could not be given back when it ends: no stock, the heap.
  if (!exitKey.made) return nullptr;
  thread_local ThreadStocks* stocks = nullptr;
  if (!stocks) {
    stocks = new ThreadStocks;
    pthread_setspecific(exitKey.key, stocks);
  }
  stocks->pools[index_] = this;
  return &stocks->blocks[index_];
}
#else
BlockPool::FreeBlock** BlockPool::localStock() {
  if (index_ >= kMaxPools) return nullptr;
  thread_local ThreadStocks stocks;
  stocks.pools[index_] = this;
  return &stocks.blocks[index_];
}
#endif

void* BlockPool::acquire() {
  FreeBlock** const slot = localStock();
  if (!slot) return keptBytes_ > 0 ? acquireFromPages() : ::operator new(blockSize_);
  FreeBlock*& stock = *slot;
  if (!stock) stock = released_.exchange(nullptr, std::memory_order_acquire);
  if (FreeBlock* block = stock) {
    stock = block->next;
    idle_.fetch_sub(1, std::memory_order_relaxed);
    ASAN_UNPOISON_MEMORY_REGION(block, blockSize_);
    return block;
  }
  return keptBytes_ > 0 ? acquireFromPages() : ::operator new(blockSize_);
}

void BlockPool::release(void* block) noexcept {
  if (!block) return;
  if (idle_.fetch_add(1, std::memory_order_relaxed) >= maxIdle_) {
    idle_.fetch_sub(1, std::memory_order_relaxed);
    if (keptBytes_ > 0) {
      giveBack(block);
    } else {
      ::operator delete(block);
    }
    return;
  }
  auto* entry = new (block) FreeBlock{nullptr};
  // Poisoned before it is published: once on the list another thread may take and unpoison it.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + sizeof(FreeBlock), blockSize_ - sizeof(FreeBlock));
  pushReleased(entry, entry);
}

void* BlockPool::acquireFromPages() {
  std::lock_guard lock(pagesMutex_);  // once per block the stocks could not serve
  if (FreeBlock* block = givenBack_) {
    std::byte* rest = reinterpret_cast<std::byte*>(block) + keptBytes_;
    if (!platform::reusePages(rest, blockSize_ - keptBytes_)) throw std::bad_alloc();
    givenBack_ = block->next;
    --givenBackCount_;
    ASAN_UNPOISON_MEMORY_REGION(block, blockSize_);
    return block;
  }
  if (slabNext_ == slabEnd_) {
    // Only the pages of the blocks cut from it and used take memory.
    void* slab = platform::mapPages(blockSize_ * kSlabBlocks);
    if (!slab) throw std::bad_alloc();
    slabNext_ = static_cast<std::byte*>(slab);
    slabEnd_ = slabNext_ + blockSize_ * kSlabBlocks;
  }
  void* block = slabNext_;
  slabNext_ += blockSize_;
  return block;
}

void BlockPool::giveBack(void* block) noexcept {
  auto* bytes = static_cast<std::byte*>(block);
  platform::givePagesBack(bytes + keptBytes_, blockSize_ - keptBytes_);
  std::lock_guard lock(pagesMutex_);  // once per block beyond the idle bound
  givenBack_ = new (block) FreeBlock{givenBack_};
  ++givenBackCount_;
  ASAN_POISON_MEMORY_REGION(bytes + sizeof(FreeBlock), blockSize_ - sizeof(FreeBlock));
}

std::size_t BlockPool::blocksGivenBack() const {
  std::lock_guard lock(pagesMutex_);  // reads givenBackCount_
  return givenBackCount_;
}

void BlockPool::pushReleased(FreeBlock* first, FreeBlock* last) noexcept {
  last->next = released_.load(std::memory_order_relaxed);
  while (!released_.compare_exchange_weak(last->next, first, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void BlockPool::returnStock(FreeBlock* blocks) noexcept {
  FreeBlock* last = blocks;
  while (last->next) last = last->next;
  pushReleased(blocks, last);
}

}  // namespace qvt
