// An exception inside the batch loop ends only that analyser, with an EXCEPTION record, and the
// orderly stop still learns that it has finished.
#include <gtest/gtest.h>

#include "allocation_hooks.hpp"
#include "analyser_harness.hpp"
#include "flow/bucket_pool.hpp"
#include "frame_builder.hpp"

namespace qvt {
namespace {

using test::Bytes;
using test::join;
namespace ether = test::ether;

std::unique_ptr<PacketBatch> udpBatch(std::uint32_t flows) {
  auto batch = std::make_unique<PacketBatch>();
  Bytes frame = join({test::ethernet(ether::kIPv4), test::ipv4({.protocol = 17}), test::udp(0, 53)});
  for (std::uint32_t i = 0; i < flows; ++i) {
    frame[26] = static_cast<std::uint8_t>(i >> 8);  // source address, so every packet is a flow
    frame[27] = static_cast<std::uint8_t>(i);
    frame[34] = static_cast<std::uint8_t>(i >> 16);
    PacketHeader header;
    header.caplen = static_cast<std::uint32_t>(frame.size());
    header.len = header.caplen;
    batch->append(header, frame.data());
  }
  return batch;
}

TEST(AnalyserException, EndsOnlyTheAnalyserWhoseTableCouldNotGrow) {
  test::AnalyserHarness harness;
  constexpr int kSmallBatches = 30;
  // Made before the heap "runs out": one batch whose table must grow past half the bucket pool's
  // smallest block. Buckets smaller than that come from the heap, so its growth fails there; the
  // small batches' tables and their merged table stay below it.
  harness.capture.ring.putBatch(udpBatch(200000));
  for (int i = 0; i < kSmallBatches; ++i) harness.capture.ring.putBatch(udpBatch(10));
  harness.capture.ring.close();
  test::failAllocationsFrom.store(BucketPool::kSmallestPooled / 2);
  harness.start(2);
  for (std::thread& thread : harness.threads) thread.join();
  harness.threads.clear();
  test::failAllocationsFrom.store(test::kNeverFail);
  const std::vector<std::string> log = harness.finish();

  EXPECT_TRUE(harness.run.shutdown.analysersFinished());
  EXPECT_EQ(test::countContaining(log, "| EXCEPTION       | ANALYSER        |"), 1u);
  EXPECT_EQ(test::countContaining(log, "analyse:"), 1u);
  EXPECT_EQ(test::countContaining(log, "std::bad_alloc"), 1u);
  // The failed batch is not handed over; the other analyser took every other batch: ten flows,
  // each with a packet from every small batch.
  const auto udp = harness.grouper.takeMerged<FlowKind::UDPv4>();
  ASSERT_EQ(udp.size(), 10u);
  for (const auto& [key, flow] : udp) EXPECT_EQ(flow.packets, static_cast<std::uint32_t>(kSmallBatches));
  EXPECT_EQ(test::countEndingWith(log, "| Total packets : 10, IP packets : 10, Bytes : 420"),
            static_cast<std::size_t>(kSmallBatches));
}

TEST(AnalyserException, BatchesLeftWhenEveryAnalyserHasEndedAreCountedAsLost) {
  test::AnalyserHarness harness;
  harness.capture.ring.putBatch(udpBatch(200000));
  for (int i = 0; i < 3; ++i) harness.capture.ring.putBatch(udpBatch(10));
  harness.capture.ring.close();
  test::failAllocationsFrom.store(BucketPool::kSmallestPooled / 2);
  harness.start(1);
  for (std::thread& thread : harness.threads) thread.join();
  harness.threads.clear();
  test::failAllocationsFrom.store(test::kNeverFail);
  harness.finish();

  // The one analyser ended at the first batch: the three after it were never taken.
  EXPECT_EQ(harness.capture.ring.discardWaiting(), 30u);
  EXPECT_EQ(harness.capture.ring.waitingCount(), 0);
  EXPECT_EQ(harness.capture.ring.discardWaiting(), 0u);
}

}  // namespace
}  // namespace qvt
