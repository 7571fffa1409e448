// The bucket pool: a released block of a size serves the next table of that size.
#include "flow/bucket_pool.hpp"

#include <gtest/gtest.h>

#include "flow/flow_kinds.hpp"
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
  for (int i = 0; i < 3; ++i) platform::unmapPages(pool.take(bytes), bytes);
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

}  // namespace
}  // namespace qvt
