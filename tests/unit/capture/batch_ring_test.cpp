#include "capture/batch_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch_test_support.hpp"

namespace qvt {
namespace {

using test::numberedBatch;
using test::numberOf;

TEST(BatchRing, TakesInPutOrder) {
  BatchRing ring;
  for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(ring.putBatch(numberedBatch(i)), 0u);
  for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(numberOf(*ring.takeBatch()), i);
  EXPECT_EQ(ring.waitingCount(), 0);
}

TEST(BatchRing, PutOnFullRingReplacesOldestAndCountCatchesUpOverEmptiedSlot) {
  BatchRing ring;
  ASSERT_EQ(ring.putBatch(numberedBatch(1, 7)), 0u);
  for (std::uint32_t put = 2; put <= 250; ++put) ASSERT_EQ(ring.putBatch(numberedBatch(put)), 0u);

  // The 251st put lands in slot 0 on the first batch, whose seven packets are lost.
  EXPECT_EQ(ring.putBatch(numberedBatch(251)), 7u);
  EXPECT_EQ(ring.waitingCount(), 251);

  EXPECT_EQ(numberOf(*ring.takeBatch()), 251u);
  for (std::uint32_t put = 2; put <= 250; ++put) ASSERT_EQ(numberOf(*ring.takeBatch()), put);
  EXPECT_EQ(ring.waitingCount(), 1);

  // The next take meets the emptied slot 0, lowers the count to 0 and waits; the next put (slot 1)
  // is what it then returns.
  ring.putBatch(numberedBatch(252));
  EXPECT_EQ(numberOf(*ring.takeBatch()), 252u);
  EXPECT_EQ(ring.waitingCount(), 0);
}

// Each numbered batch holds one packet, so one chunk: the byte bound is a count of chunks here.
struct ByteBoundCase {
  const char* name;
  std::size_t boundInChunks;
  std::vector<std::uint32_t> putsThenTake;  // a 0 is a take, any other number a put of that batch
  std::vector<std::size_t> lostPerPut;
  std::vector<std::uint32_t> taken;
};

class BatchRingByteBound : public ::testing::TestWithParam<ByteBoundCase> {};

TEST_P(BatchRingByteBound, OverwritesTheOldestWaitingBatchesPastTheBound) {
  const ByteBoundCase& c = GetParam();
  BatchRing ring(c.boundInChunks * PacketBatch::kChunkSize);
  std::vector<std::size_t> lost;
  std::vector<std::uint32_t> taken;
  for (const std::uint32_t step : c.putsThenTake) {
    if (step == 0) {
      taken.push_back(numberOf(*ring.takeBatch()));
    } else {
      lost.push_back(ring.putBatch(numberedBatch(step, 1)));
    }
  }
  ring.close();
  while (std::unique_ptr<PacketBatch> batch = ring.takeBatch()) taken.push_back(numberOf(*batch));
  EXPECT_EQ(lost, c.lostPerPut);
  EXPECT_EQ(taken, c.taken);
  EXPECT_EQ(ring.waitingBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchRingByteBound,
    ::testing::Values(ByteBoundCase{"UnderTheBound", 3, {1, 2, 3}, {0, 0, 0}, {1, 2, 3}},
                      ByteBoundCase{"OnePast", 3, {1, 2, 3, 4}, {0, 0, 0, 1}, {2, 3, 4}},
                      ByteBoundCase{"EachPutPastDropsTheOldest", 2, {1, 2, 3, 4, 5}, {0, 0, 1, 1, 1}, {4, 5}},
                      ByteBoundCase{"TakesMakeRoom", 2, {1, 2, 0, 3, 0, 4}, {0, 0, 0, 0}, {1, 2, 3, 4}},
                      // A batch larger than the bound is kept alone: the ring never refuses the newest.
                      ByteBoundCase{"BoundBelowOneBatch", 0, {1, 2, 3}, {0, 1, 1}, {3}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A replay's ring keeps every batch past its byte bound: its producer waits for room instead.
// Its slots still wrap onto the oldest when no analyser is left to take them.
TEST(BatchRing, KeepingEveryBatchIgnoresTheByteBound) {
  BatchRing ring(PacketBatch::kChunkSize);
  ring.keepEveryBatch(true);
  for (std::uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(ring.putBatch(numberedBatch(i, 1)), 0u);
  EXPECT_EQ(ring.waitingCount(), 5);
  ring.close();
  std::vector<std::uint32_t> taken;
  while (std::unique_ptr<PacketBatch> batch = ring.takeBatch()) taken.push_back(numberOf(*batch));
  EXPECT_EQ(taken, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

TEST(BatchRing, DefaultByteBoundIsAtMostHalfAGibibyte) {
  EXPECT_GT(BatchRing::defaultByteBound(), 0u);
  EXPECT_LE(BatchRing::defaultByteBound(), BatchRing::kMaxByteBound);
  EXPECT_EQ(BatchRing().byteBound(), BatchRing::defaultByteBound());
}

TEST(BatchRing, IndexesWrapAtTheirNextUse) {
  BatchRing ring;
  // Two full turns with takes in step: every batch comes back, none is overwritten.
  for (std::uint32_t i = 1; i <= 2 * 250 + 3; ++i) {
    ASSERT_EQ(ring.putBatch(numberedBatch(i)), 0u);
    ASSERT_EQ(numberOf(*ring.takeBatch()), i);
  }
}

TEST(BatchRing, ClosedRingHandsOutWhatIsLeftThenNothing) {
  BatchRing ring;
  ring.putBatch(numberedBatch(1));
  ring.putBatch(numberedBatch(2));
  ring.close();
  EXPECT_EQ(numberOf(*ring.takeBatch()), 1u);
  EXPECT_EQ(numberOf(*ring.takeBatch()), 2u);
  EXPECT_EQ(ring.takeBatch(), nullptr);
  EXPECT_EQ(ring.takeBatch(), nullptr);
}

TEST(BatchRing, ClosedRingSkipsEmptiedSlotsBeforeEnding) {
  BatchRing ring;
  for (std::uint32_t put = 1; put <= 251; ++put) ring.putBatch(numberedBatch(put));
  ring.close();
  std::uint32_t taken = 0;
  while (ring.takeBatch()) ++taken;
  EXPECT_EQ(taken, 250u);
  EXPECT_EQ(ring.waitingCount(), 0);
}

TEST(BatchRing, ReopenDropsBatchesOfTheLastRun) {
  BatchRing ring;
  for (std::uint32_t put = 1; put <= 5; ++put) ring.putBatch(numberedBatch(put));
  ring.close();
  ring.reopen();
  EXPECT_EQ(ring.waitingCount(), 0);
  ring.putBatch(numberedBatch(6));
  EXPECT_EQ(numberOf(*ring.takeBatch()), 6u);
}

}  // namespace
}  // namespace qvt
