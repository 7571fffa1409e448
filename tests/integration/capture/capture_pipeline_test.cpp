#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_stats.hpp"
#include "live_capture_support.hpp"
#include "support/veth_namespace.hpp"

namespace qvt {
namespace {

using test::LiveCapture;
using test::numberedFrame;

constexpr auto kStartLimit = std::chrono::seconds(30);

// The number a numbered frame carries, found from its end.
std::uint32_t numberOf(const std::vector<std::uint8_t>& frame) {
  const std::size_t at = frame.size() - 6;
  return static_cast<std::uint32_t>(frame[at] << 24 | frame[at + 1] << 16 | frame[at + 2] << 8 | frame[at + 3]);
}

class CapturePipeline : public test::VethTest {};

TEST_F(CapturePipeline, SkippedProtocolNeverReachesABatchWhileOthersAllDo) {
  LiveCapture live(veth().hostInterface(), "17", 1);
  live.start();
  ASSERT_TRUE(live.waitUntilReading(kStartLimit));

  // Four kinds per round: TCP and UDP over IPv4 and IPv6, numbered so that every one is accounted
  // for. The first rounds reach the trial read, the later ones the packet loop, the last ones are
  // still with the driver when the stop comes.
  std::set<std::uint32_t> tcpSent;
  std::uint32_t number = 0;
  const auto sendRounds = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (const bool ipv6 : {false, true}) {
        for (const std::uint8_t protocol : {std::uint8_t{6}, std::uint8_t{17}}) {
          veth().sendFrame(numberedFrame(ipv6, protocol, number));
          if (protocol == 6) tcpSent.insert(number);
          ++number;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  };
  sendRounds(20);
  ASSERT_TRUE(test::waitForMessage(live.log, "Packet capture started.", kStartLimit));
  sendRounds(20);
  live.stop();

  std::multiset<std::uint32_t> tcpTaken;
  std::size_t udpTaken = 0;
  for (const test::TakenPacket& packet : live.taken()) {
    const int protocol = test::ipProtocolOf(packet.bytes);
    if (protocol == 17) ++udpTaken;
    if (protocol == 6) tcpTaken.insert(numberOf(packet.bytes));
  }
  EXPECT_EQ(udpTaken, 0u);
  // The trial read's packets, the loop's and what the driver still held at the stop: each once.
  EXPECT_EQ(tcpTaken, std::multiset<std::uint32_t>(tcpSent.begin(), tcpSent.end()));
  EXPECT_FALSE(live.run.shutdown.stopPacketCapture());
}

TEST_F(CapturePipeline, PeriodZeroGivesOnePacketPerBatch) {
  LiveCapture live(veth().hostInterface(), "", 0);
  live.start();
  ASSERT_TRUE(live.waitUntilReading(kStartLimit));
  constexpr std::uint32_t kFrames = 30;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    veth().sendFrame(numberedFrame(false, 6, i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  live.stop();

  std::map<std::size_t, int> packetsPerBatch;
  std::set<std::uint32_t> numbers;
  for (const test::TakenPacket& packet : live.taken()) {
    ++packetsPerBatch[packet.batch];
    numbers.insert(numberOf(packet.bytes));
  }
  EXPECT_EQ(numbers.size(), kFrames);
  EXPECT_EQ(packetsPerBatch.size(), kFrames);
  for (const auto& [batch, packets] : packetsPerBatch) EXPECT_EQ(packets, 1) << batch;

  // The driver counted what the capture took.
  CaptureStatsRecord stats;
  std::string error;
  ASSERT_EQ(readCaptureStats(live.capture, stats, error), CaptureStatsResult::Read) << error;
  EXPECT_GE(stats.received, kFrames);
  EXPECT_EQ(stats.dropped, 0u);
}

TEST_F(CapturePipeline, StopDuringTrialReadEndsProducerWithoutVerdictOnInterface) {
  LiveCapture live(veth().hostInterface(), "", 1);
  // The whole five seconds, so that the stop surely comes while the trial read waits.
  live.run.clock.setCaptureWaits(CaptureWaits{});
  live.start();
  ASSERT_TRUE(live.waitUntilReading(kStartLimit));
  live.stop();

  EXPECT_TRUE(live.run.shutdown.producerFinished());
  EXPECT_FALSE(live.run.shutdown.stopPacketCapture());
  for (const auto& record : test::recordsOf(live.log, "PRODUCER")) {
    EXPECT_NE(record.level, "ERROR") << record.message;
    EXPECT_NE(record.message, "Packet capture started.");
  }
  EXPECT_TRUE(live.taken().empty());
}

TEST_F(CapturePipeline, StopBeforeOpenLeavesInterfaceClosed) {
  LiveCapture live(veth().hostInterface(), "", 1);
  requestCaptureStop(live.capture);
  live.start();
  live.stop();

  EXPECT_EQ(live.capture.captureHandle.get(), nullptr);
  EXPECT_TRUE(live.run.shutdown.producerFinished());
  const auto records = test::recordsOf(live.log, "PRODUCER");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(test::functionOf(records[0]), "startPcap");
  EXPECT_EQ(records[0].message.rfind("Producer started with id : ", 0), 0u);
}

TEST_F(CapturePipeline, UnusableInterfaceEndsProducerAndStillLetsPipelineStop) {
  LiveCapture live("qvtnosuch1", "", 1);
  live.start();
  // The producer ends by itself; the dispatcher and the analyser wait for the stop.
  ASSERT_TRUE(test::waitForMessage(live.log, "NIC selected is : qvtnosuch1", kStartLimit));
  live.stop();
  EXPECT_TRUE(live.run.shutdown.stopPacketCapture());
  EXPECT_TRUE(live.run.shutdown.producerFinished());
}

TEST_F(CapturePipeline, ContinuousTrafficIsCapturedWholeAcrossTheStop) {
  LiveCapture live(veth().hostInterface(), "", 1);
  live.start();
  ASSERT_TRUE(live.waitUntilReading(kStartLimit));
  // Traffic goes on while the stop happens: everything sent before the stop request is taken.
  std::atomic<bool> sending{true};
  std::atomic<std::uint32_t> sentBeforeStop{0};
  std::thread sender([&] {
    for (std::uint32_t i = 0; sending.load() && i < 200000; ++i) {
      veth().sendFrame(numberedFrame(false, 6, i));
      sentBeforeStop = i + 1;
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const std::uint32_t sent = sentBeforeStop.load();
  live.run.shutdown.request();
  requestCaptureStop(live.capture);
  live.stop();
  sending = false;
  sender.join();

  std::set<std::uint32_t> numbers;
  for (const test::TakenPacket& packet : live.taken()) numbers.insert(numberOf(packet.bytes));
  for (std::uint32_t i = 0; i < sent; ++i) ASSERT_TRUE(numbers.count(i)) << "frame " << i << " of " << sent;
}

}  // namespace
}  // namespace qvt
