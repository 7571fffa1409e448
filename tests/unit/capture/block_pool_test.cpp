#include "capture/block_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qvt {
namespace {

// Pools live as long as the process; the tests share two.
BlockPool& smallPool() {
  static BlockPool* const pool = new BlockPool(256, 8);
  return *pool;
}
BlockPool& crossThreadPool() {
  static BlockPool* const pool = new BlockPool(4096, 64);
  return *pool;
}

TEST(BlockPool, ReleasedBlocksComeBackAndExtraOnesGoToHeap) {
  BlockPool& pool = smallPool();
  std::vector<void*> blocks;
  for (int i = 0; i < 12; ++i) blocks.push_back(pool.acquire());
  const std::set<void*> first(blocks.begin(), blocks.end());
  const std::size_t idleBefore = pool.idleBlocks();
  for (void* block : blocks) pool.release(block);
  // At most eight are kept.
  EXPECT_LE(pool.idleBlocks(), 8u);
  EXPECT_GE(pool.idleBlocks(), idleBefore);

  std::vector<void*> again;
  for (int i = 0; i < 8; ++i) again.push_back(pool.acquire());
  for (void* block : again) EXPECT_TRUE(first.count(block)) << "a kept block was not reused";
  for (void* block : again) pool.release(block);
}

TEST(BlockPool, BlocksReleasedOnOtherThreadsAreReusedWithoutRaces) {
  BlockPool& pool = crossThreadPool();
  constexpr int kRounds = 20000;
  std::atomic<void*> handOver{nullptr};
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    while (!done.load() || handOver.load()) {
      if (void* block = handOver.exchange(nullptr)) {
        // The block is still whole when it reaches the other thread.
        auto* bytes = static_cast<unsigned char*>(block);
        if (bytes[0] != bytes[4095]) std::abort();
        pool.release(block);
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    void* block = pool.acquire();
    std::memset(block, i & 0xff, 4096);
    void* expected = nullptr;
    while (!handOver.compare_exchange_weak(expected, block)) {
      expected = nullptr;
      std::this_thread::yield();
    }
  }
  done = true;
  releaser.join();
  EXPECT_LE(pool.idleBlocks(), 64u);
}

#if defined(__linux__)
// Pages of `block` from `offset` on that are in memory.
std::size_t residentPages(void* block, std::size_t offset, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((bytes - offset) / page);
  if (mincore(static_cast<char*>(block) + offset, bytes - offset, resident.data()) != 0) return ~std::size_t{0};
  std::size_t count = 0;
  for (const unsigned char flags : resident) count += flags & 1u;
  return count;
}

// A pool of pages keeps two blocks ready; the others released give their pages back, all but the
// first, and are handed out again, whole and writable, before any new one is cut.
TEST(BlockPool, BlocksOfPagesBeyondTheIdleBoundLeaveMemoryAndComeBackFirst) {
  static auto* const pool = new BlockPool(256 << 10, 2, BlockPool::Source::Pages);
  const std::size_t size = pool->blockSize();
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<void*> blocks;
  for (int i = 0; i < 6; ++i) {
    blocks.push_back(pool->acquire());
    std::memset(blocks.back(), 0x5a, size);
  }
  for (void* block : blocks) pool->release(block);
  EXPECT_EQ(pool->idleBlocks(), 2u);
  EXPECT_EQ(pool->blocksGivenBack(), 4u);
  // Released in order: the first two are kept ready, whole; the rest hold one page each.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(residentPages(blocks[i], page, size), i < 2 ? size / page - 1 : 0u) << "block " << i;
  }

  const std::set<void*> first(blocks.begin(), blocks.end());
  std::vector<void*> again;
  for (int i = 0; i < 6; ++i) {
    again.push_back(pool->acquire());
    EXPECT_TRUE(first.count(again.back())) << "a new block was cut while given-back ones waited";
    std::memset(again.back(), 0xa5, size);
  }
  EXPECT_EQ(pool->blocksGivenBack(), 0u);
  for (void* block : again) pool->release(block);
}
#endif

// More pools than the threads' stocks have slots for: the extra ones still serve, from the heap,
// and keep nothing; nothing ends the process.
TEST(BlockPool, PoolsBeyondTheStockSlotsPassBlocksToTheHeap) {
  // Pools live as long as the process: kept where the leak check sees them.
  static BlockPool* pools[12];
  for (BlockPool*& pool : pools) pool = new BlockPool(128, 4);
  BlockPool& extra = *pools[11];
  void* block = extra.acquire();
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5a, extra.blockSize());
  extra.release(block);
  EXPECT_EQ(extra.idleBlocks(), 0u);
}

}  // namespace
}  // namespace qvt
