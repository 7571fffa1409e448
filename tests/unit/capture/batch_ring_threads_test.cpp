/*
 * Runs the ring with real threads: a take that waits for a put, and six analysers that share one
 * producer's batches until close() ends them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "batch_test_support.hpp"
#include "capture/batch_ring.hpp"

namespace qvt {
namespace {

using test::numberedBatch;
using test::numberOf;

TEST(BatchRingThreads, WaitingTakeGetsNextPut) {
  BatchRing ring;
  std::atomic<std::uint32_t> got{0};
  std::thread analyser([&] { got = numberOf(*ring.takeBatch()); });
  // The pause gives the analyser time to block in takeBatch(). If it is late, it simply finds
  // batch 42 waiting, so the result does not depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ring.putBatch(numberedBatch(42));
  analyser.join();
  EXPECT_EQ(got.load(), 42u);
}

TEST(BatchRingThreads, EveryBatchReachesExactlyOneAnalyserAndCloseEndsThemAll) {
  BatchRing ring;
  constexpr std::uint32_t kBatches = 20000;
  constexpr int kAnalysers = 6;
  // One list per analyser, so the threads need no lock; the lists are read only after the joins.
  std::vector<std::vector<std::uint32_t>> seen(kAnalysers);
  std::vector<std::thread> analysers;
  for (int a = 0; a < kAnalysers; ++a) {
    analysers.emplace_back([&, a] {
      while (auto batch = ring.takeBatch()) seen[static_cast<std::size_t>(a)].push_back(numberOf(*batch));
    });
  }
  for (std::uint32_t i = 0; i < kBatches; ++i) {
    // Stay below a full ring, so that nothing is overwritten.
    while (ring.waitingCount() >= 200) std::this_thread::yield();
    ring.putBatch(numberedBatch(i));
  }
  ring.close();
  for (auto& analyser : analysers) analyser.join();

  std::vector<int> count(kBatches, 0);
  for (const auto& numbers : seen) {
    for (const std::uint32_t n : numbers) ++count[n];
  }
  for (std::uint32_t i = 0; i < kBatches; ++i) ASSERT_EQ(count[i], 1) << i;
}

}  // namespace
}  // namespace qvt
