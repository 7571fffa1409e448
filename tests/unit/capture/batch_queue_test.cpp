#include "capture/batch_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "batch_test_support.hpp"

namespace qvt {

// Reaches the two steps of an enqueue, to leave the tail behind as an interrupted producer does.
struct BatchQueueTestPeer {
  // release() hands the batch to the new node, so from here the queue owns it. The tail stays one
  // node behind until a later operation moves it.
  static void linkWithoutMovingTail(BatchQueue& queue, std::unique_ptr<PacketBatch> batch) {
    queue.linkAtTail(BatchQueue::makeNode(batch.release()));
  }
  // A tail that has caught up stands on the last node, whose next is null.
  static bool tailLags(const BatchQueue& queue) { return queue.queueTail.load()->next.load() != nullptr; }
  static bool headIsTail(const BatchQueue& queue) { return queue.queueHead.load() == queue.queueTail.load(); }
};

namespace {

using test::numberedBatch;
using test::numberOf;

TEST(BatchQueue, EmptyQueueGivesNothing) {
  BatchQueue queue;
  EXPECT_EQ(queue.dequeueBatch(), nullptr);
  EXPECT_EQ(queue.dequeueBatch(), nullptr);
}

TEST(BatchQueue, BatchOnEmptyQueueComesBackOnceThenNothing) {
  BatchQueue queue;
  queue.enqueueBatch(numberedBatch(1));
  EXPECT_FALSE(BatchQueueTestPeer::headIsTail(queue));
  auto batch = queue.dequeueBatch();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(numberOf(*batch), 1u);
  // The node that held it is the dummy now.
  EXPECT_TRUE(BatchQueueTestPeer::headIsTail(queue));
  EXPECT_EQ(queue.dequeueBatch(), nullptr);
}

TEST(BatchQueue, GivesBatchesInQueueOrder) {
  BatchQueue queue;
  for (std::uint32_t i = 1; i <= 5; ++i) queue.enqueueBatch(numberedBatch(i));
  for (std::uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(numberOf(*queue.dequeueBatch()), i);
  EXPECT_EQ(queue.dequeueBatch(), nullptr);
}

// Head and tail both stand on the dummy while batch 7 is already linked behind it. Without moving
// the tail first, the take would let the head pass it.
TEST(BatchQueue, DequeueMovesLaggingTailBeforeTaking) {
  BatchQueue queue;
  BatchQueueTestPeer::linkWithoutMovingTail(queue, numberedBatch(7));
  ASSERT_TRUE(BatchQueueTestPeer::tailLags(queue));
  auto batch = queue.dequeueBatch();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(numberOf(*batch), 7u);
  EXPECT_FALSE(BatchQueueTestPeer::tailLags(queue));
  EXPECT_EQ(queue.dequeueBatch(), nullptr);

  queue.enqueueBatch(numberedBatch(8));
  EXPECT_EQ(numberOf(*queue.dequeueBatch()), 8u);
}

// The tail stands on node 1 while node 2 is already linked, so batch 3 has to go behind node 2.
TEST(BatchQueue, EnqueueMovesLaggingTailBeforeLinking) {
  BatchQueue queue;
  queue.enqueueBatch(numberedBatch(1));
  BatchQueueTestPeer::linkWithoutMovingTail(queue, numberedBatch(2));
  queue.enqueueBatch(numberedBatch(3));
  EXPECT_FALSE(BatchQueueTestPeer::tailLags(queue));
  for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(numberOf(*queue.dequeueBatch()), i);
  EXPECT_EQ(queue.dequeueBatch(), nullptr);
}

TEST(BatchQueue, OneProducerOneConsumerKeepEveryBatchInOrder) {
  constexpr std::uint32_t kBatches = 100000;
  // Each batch holds an arena block: the producer stays at most this many batches ahead, so a
  // consumer slowed by a loaded machine or a sanitizer never has the whole run queued in memory.
  constexpr std::uint32_t kAhead = 256;
  BatchQueue queue;
  std::atomic<std::uint32_t> taken{0};
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kBatches; ++i) {
      while (i - taken.load(std::memory_order_acquire) >= kAhead) std::this_thread::yield();
      queue.enqueueBatch(numberedBatch(i, 1 + i % 3));
    }
  });
  std::vector<std::uint32_t> wrong;
  std::uint32_t expected = 0;
  while (expected < kBatches) {
    auto batch = queue.dequeueBatch();
    if (!batch) {
      std::this_thread::yield();
      continue;
    }
    if (numberOf(*batch) != expected || batch->size() != 1 + expected % 3) wrong.push_back(expected);
    ++expected;
    taken.store(expected, std::memory_order_release);
  }
  producer.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " batches out of order or changed, first at " << wrong.front();
  EXPECT_EQ(queue.dequeueBatch(), nullptr);
}

TEST(BatchQueue, ReleasesBatchesStillQueuedWhenDestroyed) {
  // Leak checking in the sanitizer build tells whether they were released.
  BatchQueue queue;
  for (std::uint32_t i = 0; i < 10; ++i) queue.enqueueBatch(numberedBatch(i, 100));
}

}  // namespace
}  // namespace qvt
