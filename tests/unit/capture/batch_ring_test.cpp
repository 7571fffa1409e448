#include "capture/batch_ring.hpp"

#include <gtest/gtest.h>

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
