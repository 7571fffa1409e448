// The bucket pool: a released block of a size serves the next table of that size.
#include "flow/bucket_pool.hpp"

#include <gtest/gtest.h>

#include "flow/flow_kinds.hpp"
#include "flow/pooled_array.hpp"
#include "platform/page_memory.hpp"

namespace qvt {
namespace {

TEST(BucketPool, ReusesAReleasedBlockOfTheSameSize) {
  BucketPool& pool = BucketPool::instance();
  const std::size_t bytes = BucketPool::kSmallestPooled * 3;
  void* first = pool.take(bytes);
  pool.give(first, bytes);
  void* other = pool.take(bytes * 2);
  EXPECT_EQ(pool.take(bytes), first);
  pool.give(first, bytes);
  pool.give(other, bytes * 2);
}

TEST(BucketPool, KeepsNoMoreThanItsIdleLimit) {
  BucketPool& pool = BucketPool::instance();
  const std::size_t bytes = BucketPool::kMaxIdleBytes / 4 + 1;
  std::vector<void*> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(pool.take(bytes));
  for (void* block : blocks) pool.give(block, bytes);
  EXPECT_LE(pool.idleBytes(), BucketPool::kMaxIdleBytes);
  // Leave nothing of this size idle for other tests.
  for (int i = 0; i < 3; ++i) pool.giveToSystem(pool.take(bytes), bytes);
}

// Past its idle bound the pool lets go of the block idle longest, whatever its size, and keeps the
// one just given back: what a cycle returns is what the next one takes, and sizes no table asks
// for any more leave.
TEST(BucketPool, PastItsBoundLetsGoOfTheBlockIdleLongest) {
  BucketPool& pool = BucketPool::instance();
  const std::size_t half = BucketPool::kMaxIdleBytes / 2;
  const std::size_t larger = half + platform::pageSize();
  void* older = pool.take(half);
  void* newer = pool.take(larger);
  pool.give(older, half);
  pool.give(newer, larger);
  EXPECT_EQ(pool.idleBytes(), larger);
  EXPECT_EQ(pool.take(larger), newer);
  pool.giveToSystem(newer, larger);
  EXPECT_EQ(pool.idleBytes(), 0u);
}

// Idle and taken blocks together stay within the most ever taken at once and a margin: what a
// sent cycle gives back carries over to the next one, and a size nobody takes again leaves once
// the pool would hold more than that.
TEST(BucketPool, HoldsLittleMoreThanTheMostEverTakenAtOnce) {
  BucketPool pool;
  const std::size_t block = BucketPool::kIdleAboveTheMark;
  static_assert(4 * BucketPool::kIdleAboveTheMark <= BucketPool::kMaxIdleBytes);
  void* first = pool.take(block);
  void* second = pool.take(block);
  pool.give(first, block);
  pool.give(second, block);
  EXPECT_EQ(pool.idleBytes(), 2 * block);  // the most taken at once, the sent cycle's

  // A size of its own, taken fresh while the two are idle: idle, the three would pass the mark
  // by more than the margin, and the block idle longest makes way.
  void* third = pool.take(block * 2);
  pool.give(third, block * 2);
  EXPECT_EQ(pool.idleBytes(), 3 * block);
  EXPECT_EQ(pool.take(block * 2), third);
  EXPECT_EQ(pool.take(block), second);
  EXPECT_EQ(pool.idleBytes(), 0u);  // the first went back to the system
  pool.give(second, block);
  pool.give(third, block * 2);
}

// A block the pool does not keep gives its pages to the system and keeps its addresses: the next
// block of its size is the same one, zeroed, with no mapping made or unmade for it (which would
// make every thread touching a fresh page wait).
TEST(BucketPool, ABlockGivenToTheSystemComesBackZeroedForTheNextOfItsSize) {
  BucketPool pool;
  const std::size_t bytes = BucketPool::kSmallestPooled * 5 + 8;  // not a whole number of pages
  static_assert(BucketPool::kSmallestPooled * 5 + 8 <= BucketPool::kLargestCut);
  auto* first = static_cast<unsigned char*>(pool.take(bytes));
  auto* neighbour = static_cast<unsigned char*>(pool.take(bytes));
  first[0] = 1;
  first[bytes - 1] = 2;
  neighbour[0] = 3;
  pool.giveToSystem(first, bytes);
  EXPECT_EQ(pool.idleBytes(), 0u);
#if !defined(_WIN32)
  // Still mapped, its pages gone (Windows decommits them: a touch there would fault).
  EXPECT_EQ(first[0], 0);
#endif
  auto* again = static_cast<unsigned char*>(pool.take(bytes));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again[0], 0);
  EXPECT_EQ(again[bytes - 1], 0);
  EXPECT_EQ(neighbour[0], 3);  // the pages given back were the block's own
  pool.give(again, bytes);
  pool.give(neighbour, bytes);
}

TEST(BucketPool, ServesTablesThatGrowAndShrinkAgain) {
  // Tables of every size go through the pool without leaking or mixing up blocks (the address
  // sanitizer checks the rest).
  for (int round = 0; round < 3; ++round) {
    FlowTableOf<FlowKind::TCPv4> table;
    for (std::uint32_t i = 0; i < 50000; ++i) table[makeFlowKeyV4(i, 1, 2, 3, 6)].packets = i;
    std::uint64_t sum = 0;
    for (const auto& [key, record] : table) sum += record.packets;
    EXPECT_EQ(sum, 50000ull * 49999ull / 2);
  }
}

TEST(BucketPool, KeepsNoneOfTheSizesAMergedIndexGrewThrough) {
  // Far past the index's first pooled size (64 KiB of slots), through several growths: the pool
  // holds no more idle memory after than before, however many smaller indexes came and went.
  BucketPool& pool = BucketPool::instance();
  const std::size_t idleBefore = pool.idleBytes();
  MergedTableOf<FlowKind::UDPv4> merged;
  UdpFlowRecord record;
  record.packets = 1;
  for (std::uint32_t i = 0; i < 300000; ++i) merged.merge(makeFlowKeyV4(i, 1, 2, 3, 17), record);
  EXPECT_LE(pool.idleBytes(), idleBefore);
  ASSERT_NE(merged.find(makeFlowKeyV4(299999, 1, 2, 3, 17)), nullptr);
}

TEST(BucketPool, AnArrayInReusedMemoryStartsZeroed) {
  const std::size_t count = BucketPool::kSmallestPooled / sizeof(std::uint64_t) * 2;
  const void* first = nullptr;
  {
    PooledArray<std::uint64_t> used(count);
    first = &used[0];
    for (std::size_t i = 0; i < count; ++i) used[i] = ~std::uint64_t{0};
  }
  PooledArray<std::uint64_t> again(count);
  EXPECT_EQ(&again[0], first);  // the block the first one gave back
  std::size_t nonZero = 0;
  for (std::size_t i = 0; i < count; ++i) nonZero += again[i] != 0 ? std::size_t{1} : std::size_t{0};
  EXPECT_EQ(nonZero, 0u);
}

TEST(BucketPool, AMergedTableBuiltInTheMemoryOfASentOneHoldsOnlyItsOwnFlows) {
  // Blocks and index of a drained cycle serve the next: a stale slot or record left from the
  // cycle before would find a key that was never merged into this one.
  using Table = MergedTableOf<FlowKind::TCPv4>;
  constexpr auto kFlows = static_cast<std::uint32_t>(3 * Table::kBlockSize + 7);
  for (std::uint32_t cycle = 0; cycle < 3; ++cycle) {
    Table merged;
    for (std::uint32_t i = 0; i < kFlows; ++i) {
      TcpFlowRecord record;
      record.packets = cycle * kFlows + i;
      merged.merge(makeFlowKeyV4(cycle * kFlows + i, 1, 2, 3, 6), record);
    }
    ASSERT_EQ(merged.size(), kFlows);
    EXPECT_EQ(merged.find(makeFlowKeyV4(cycle * kFlows - 1, 1, 2, 3, 6)), nullptr);  // the last cycle's
    const TcpFlowRecord* last = merged.find(makeFlowKeyV4(cycle * kFlows + kFlows - 1, 1, 2, 3, 6));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->packets, cycle * kFlows + kFlows - 1);
    std::uint64_t sum = 0;
    std::size_t visited = 0;
    merged.drain([&](const FlowKeyV4&, const TcpFlowRecord& record) {
      sum += record.packets;
      ++visited;
    });
    EXPECT_EQ(visited, kFlows);
    EXPECT_EQ(sum, std::uint64_t{kFlows} * cycle * kFlows + std::uint64_t{kFlows} * (kFlows - 1) / 2);
  }
}

}  // namespace
}  // namespace qvt
