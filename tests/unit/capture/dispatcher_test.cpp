#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "batch_test_support.hpp"
#include "capture/capture_stage.hpp"
#include "support/log_records.hpp"

namespace qvt {
namespace {

using test::numberedBatch;
using test::numberOf;

class Dispatcher : public ::testing::Test {
 protected:
  void startDispatcher() {
    dispatcher = std::thread([this] {
      dispatch(run, capture);
      ended = true;
    });
  }
  // Both calls are needed: a stop request alone leaves the dispatcher running for a producer that
  // may still queue batches.
  void endCapture() {
    run.shutdown.request();
    run.shutdown.markProducerFinished();
  }
  // Tests that have joined already skip this. For the others the thread must end before the
  // members it uses are destroyed, also after a failed assertion.
  void TearDown() override {
    if (dispatcher.joinable()) {
      endCapture();
      dispatcher.join();
    }
  }
  // The condition is tested before the deadline, so it is checked at least once, even with a limit
  // of zero.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The logger is declared before the run context that refers to it, and so outlives it.
  test::LogCapture log;
  RunContext run{*log.logger};
  CaptureStage capture;
  std::thread dispatcher;
  std::atomic<bool> ended{false};
};

TEST_F(Dispatcher, MovesQueuedBatchesInOrderThenEndsOnceCaptureHasEnded) {
  for (std::uint32_t i = 1; i <= 3; ++i) capture.queue.enqueueBatch(numberedBatch(i));
  startDispatcher();
  endCapture();
  dispatcher.join();

  EXPECT_TRUE(ended);
  for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(numberOf(*capture.ring.takeBatch()), i);
  EXPECT_EQ(capture.ring.takeBatch(), nullptr);  // closed
  const auto records = test::recordsOf(log, "DISPATCHER");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "INFO");
  EXPECT_EQ(test::functionOf(records[0]), "dispatch");
  EXPECT_EQ(records[0].message.rfind("Dispatcher started with id : ", 0), 0u);
}

TEST_F(Dispatcher, BatchesQueuedDuringSleepArriveAtNextWakeUp) {
  startDispatcher();
  // Gives the dispatcher time to find the queue empty and go to sleep before the batches arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  capture.queue.enqueueBatch(numberedBatch(1));
  capture.queue.enqueueBatch(numberedBatch(2));
  EXPECT_TRUE(waitUntil([&] { return capture.ring.waitingCount() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(numberOf(*capture.ring.takeBatch()), 1u);
  EXPECT_EQ(numberOf(*capture.ring.takeBatch()), 2u);
}

TEST_F(Dispatcher, OverwrittenBatchIsReportedWithItsPacketCount) {
  capture.queue.enqueueBatch(numberedBatch(1, 7));
  for (std::uint32_t i = 2; i <= 251; ++i) capture.queue.enqueueBatch(numberedBatch(i));
  startDispatcher();
  endCapture();
  dispatcher.join();

  const auto records = test::recordsOf(log, "DISPATCHER");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, "WARNING");
  EXPECT_EQ(test::functionOf(records[1]), "dispatch");
  EXPECT_EQ(records[1].message, "Batch ring full, the oldest waiting batch was overwritten. Packets lost : 7");
  EXPECT_EQ(numberOf(*capture.ring.takeBatch()), 251u);
  // For the sender's packets lost, once.
  EXPECT_EQ(run.ledger.takeOverwrittenPackets(), 7u);
  EXPECT_EQ(run.ledger.takeOverwrittenPackets(), 0u);
}

TEST_F(Dispatcher, StopRequestAloneDoesNotEndItWhileProducerRuns) {
  startDispatcher();
  run.shutdown.request();
  // A batch the producer queues while it finishes still reaches the ring.
  capture.queue.enqueueBatch(numberedBatch(5));
  EXPECT_TRUE(waitUntil([&] { return capture.ring.waitingCount() == 1; }, std::chrono::seconds(5)));
  EXPECT_FALSE(ended);

  // Queued before the producer is marked as finished; in the other order the dispatcher might end
  // without seeing it.
  capture.queue.enqueueBatch(numberedBatch(6));
  run.shutdown.markProducerFinished();
  dispatcher.join();
  EXPECT_EQ(numberOf(*capture.ring.takeBatch()), 5u);
  EXPECT_EQ(numberOf(*capture.ring.takeBatch()), 6u);
  EXPECT_EQ(capture.ring.takeBatch(), nullptr);
}

TEST_F(Dispatcher, AnalyserWaitingOnRingEndsWhenDispatcherCloses) {
  startDispatcher();
  std::atomic<bool> analyserEnded{false};
  std::thread analyser([&] {
    // Batches are dropped as they come. The loop ends on the null that a closed and emptied ring
    // returns; without the close, the join below would hang.
    while (capture.ring.takeBatch()) {
    }
    analyserEnded = true;
  });
  capture.queue.enqueueBatch(numberedBatch(1));
  endCapture();
  dispatcher.join();
  analyser.join();
  EXPECT_TRUE(analyserEnded);
}

}  // namespace
}  // namespace qvt
