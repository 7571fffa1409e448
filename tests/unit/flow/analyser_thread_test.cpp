// The analyser thread body: the batch loop, its records, the stop flag, and the orderly end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "analyser_harness.hpp"
#include "flow_text.hpp"
#include "frame_builder.hpp"

namespace qvt {
namespace {

using test::Bytes;
using test::countContaining;
using test::countEndingWith;
using test::join;
namespace ether = test::ether;

// Each packet is stamped second 100, and its captured and wire lengths both equal the frame size,
// so nothing counts as truncated. An empty list gives a batch without packets.
std::unique_ptr<PacketBatch> batchOf(const std::vector<Bytes>& frames) {
  auto batch = std::make_unique<PacketBatch>();
  for (const Bytes& frame : frames) {
    PacketHeader header;
    header.tsSec = 100;
    header.caplen = static_cast<std::uint32_t>(frame.size());
    header.len = header.caplen;
    batch->append(header, frame.data());
  }
  return batch;
}

// Headers only: 14 bytes Ethernet, 20 IPv4 and 8 UDP make the 42 bytes behind the byte counts
// expected below. The destination port is fixed at 53, so the source port alone decides which flow
// a frame joins.
Bytes udpFrame(std::uint16_t srcPort) {
  test::Ipv4Fields ip;
  ip.protocol = 17;
  return join({test::ethernet(ether::kIPv4), test::ipv4(ip), test::udp(srcPort, 53)});
}

// Also 42 bytes long, but not IP: it raises the packet count and leaves the IP and byte counts
// alone.
Bytes arpFrame() { return join({test::ethernet(ether::kArp), test::payload(28)}); }

TEST(AnalyserThread, AnalysesEveryBatchAndLogsItsCounts) {
  test::AnalyserHarness harness;
  harness.run.ledger.flowSent.store(77);
  harness.start(3);
  for (int i = 0; i < 20; ++i) harness.capture.ring.putBatch(batchOf({udpFrame(1), udpFrame(2), arpFrame()}));
  const std::vector<std::string> log = harness.finish();

  EXPECT_TRUE(harness.run.shutdown.analysersFinished());
  EXPECT_EQ(harness.run.ledger.flowSent.load(), 0u);
  EXPECT_EQ(countContaining(log, "Analyser thread started with id : "), 3u);
  for (const char* category : {"ANALYSER 0 ", "ANALYSER 1 ", "ANALYSER 2 "}) {
    EXPECT_GE(countContaining(log, category), 1u) << category;
  }
  EXPECT_EQ(countContaining(log, "packetAnalysis:"), 23u);
  EXPECT_EQ(countEndingWith(log, "| Total packets : 3, IP packets : 2, Bytes : 84"), 20u);

  // The analysers merged the twenty batches' tables: two flows of twenty packets each.
  EXPECT_TRUE(harness.grouper.takeMerged<FlowKind::TCPv4>().empty());
  EXPECT_TRUE(harness.grouper.takeMerged<FlowKind::TCPv6>().empty());
  EXPECT_TRUE(harness.grouper.takeMerged<FlowKind::UDPv6>().empty());
  EXPECT_TRUE(harness.grouper.takeTableSlots<FlowKind::UDPv4>().empty());
  const auto udp = harness.grouper.takeMerged<FlowKind::UDPv4>();
  ASSERT_EQ(udp.size(), 2u);
  for (const auto& [key, flow] : udp) EXPECT_EQ(flow.packets, 20u);
  harness.grouper.withStatsLocked([](PacketCounts& totals) {
    EXPECT_EQ(totals.totc, 60u);
    EXPECT_EQ(totals.ipc, 40u);
    EXPECT_EQ(totals.totalBytes, 1680u);
  });
}

TEST(AnalyserThread, BatchesWithoutIpLeaveNoFlows) {
  test::AnalyserHarness harness;
  harness.start(1);
  harness.capture.ring.putBatch(batchOf({arpFrame(), arpFrame()}));
  // A batch without packets is still taken and still logs its line of zeros.
  harness.capture.ring.putBatch(std::make_unique<PacketBatch>());
  const std::vector<std::string> log = harness.finish();

  EXPECT_EQ(countEndingWith(log, "| Total packets : 2, IP packets : 0, Bytes : 0"), 1u);
  EXPECT_EQ(countEndingWith(log, "| Total packets : 0, IP packets : 0, Bytes : 0"), 1u);
  EXPECT_TRUE(harness.grouper.takeTableSlots<FlowKind::UDPv4>().empty());
  EXPECT_TRUE(harness.grouper.takeMerged<FlowKind::TCPv4>().empty());
  EXPECT_TRUE(harness.grouper.takeMerged<FlowKind::UDPv4>().empty());
  EXPECT_TRUE(harness.grouper.takeMerged<FlowKind::TCPv6>().empty());
  EXPECT_TRUE(harness.grouper.takeMerged<FlowKind::UDPv6>().empty());
}

TEST(AnalyserThread, EndsAtOnceWhenTheRunIsAlreadyStopping) {
  test::AnalyserHarness harness;
  harness.run.shutdown.request(RunEnd::cannotCapture("the interface cannot be used."));
  harness.run.ledger.flowSent.store(5);
  harness.capture.ring.putBatch(batchOf({udpFrame(1)}));
  harness.start(2);
  for (std::thread& thread : harness.threads) thread.join();
  harness.threads.clear();
  EXPECT_TRUE(harness.run.shutdown.analysersFinished());
  // The batch is still waiting: the analysers ended without taking it.
  EXPECT_NE(harness.capture.ring.takeBatch(), nullptr);
  const std::vector<std::string> log = harness.finish();
  EXPECT_EQ(countContaining(log, "Stopping analysis thread as stopPacketCapture is set to TRUE."), 2u);
  EXPECT_EQ(countContaining(log, "| ERROR"), 2u);
  EXPECT_EQ(countContaining(log, "| ANALYSER        |"), 2u);
  EXPECT_EQ(countContaining(log, "analyse:"), 2u);
  EXPECT_EQ(countContaining(log, "packetAnalysis"), 0u);
  EXPECT_EQ(harness.run.ledger.flowSent.load(), 5u);
}

TEST(AnalyserThread, CountsButDropsPacketsOnceTheRunStops) {
  test::AnalyserHarness harness;
  harness.start(1);
  harness.capture.ring.putBatch(batchOf({udpFrame(1)}));
  // Let the first batch through, then stop the run.
  for (int spin = 0; spin < 2000 && harness.grouper.takeMerged<FlowKind::UDPv4>().empty(); ++spin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  harness.run.shutdown.request(RunEnd::cannotCapture("the interface cannot be used."));
  harness.capture.ring.putBatch(batchOf({udpFrame(1), udpFrame(2)}));
  const std::vector<std::string> log = harness.finish();
  EXPECT_EQ(countEndingWith(log, "| Total packets : 2, IP packets : 2, Bytes : 84"), 1u);
  EXPECT_TRUE(harness.grouper.takeMerged<FlowKind::UDPv4>().empty());
}

// With a budget the flows of the tables being filled count too: an analyser hands its tables over
// in the middle of a batch once the budget is reached, and a replay's analyser waits there for
// the sender's take. However large the batch, no cycle takes much more than the budget.
TEST(AnalyserThread, HandsOverInTheMiddleOfABatchAtTheFlowBudget) {
  constexpr std::uint64_t kBudget = 5000;
  constexpr std::size_t kFlows = 40000;
  test::AnalyserHarness harness;
  harness.grouper.setFlowBudget(kBudget, HashMapGrouperSender::AtFlowBudget::HoldBack);
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < kFlows; ++i) {
    test::Ipv4Fields ip;
    ip.protocol = 17;
    ip.src = {10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    frames.push_back(join({test::ethernet(ether::kIPv4), test::ipv4(ip), test::udp(1000, 53)}));
  }
  harness.start(1);
  harness.capture.ring.putBatch(batchOf(frames));

  // The sender's part: a take whenever the budget is reached, and one at the end; the analyser
  // holds back until each take has been sent.
  std::vector<std::size_t> takes;
  const auto take = [&] {
    const MergedFlowTables tables = harness.grouper.takeMergedTables();
    takes.push_back(tables.of<FlowKind::UDPv4>().size());
    harness.grouper.rearmFlowBudget();
    EXPECT_TRUE(takes.back() == 0 || harness.grouper.flowBudgetReachedWhileSending());
    harness.grouper.cycleSent();
  };
  std::size_t taken = 0;
  while (taken < kFlows) {
    if (harness.grouper.flowBudgetReached()) {
      take();
      taken += takes.back();
    } else if (harness.run.shutdown.analysersFinished()) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  harness.finish();
  take();
  taken += takes.back();

  EXPECT_EQ(taken, kFlows);
  EXPECT_GE(takes.size(), kFlows / (2 * kBudget));
  // The budget, and what the slice that reached it added.
  for (const std::size_t flows : takes) EXPECT_LE(flows, kBudget + 4096);
}

}  // namespace
}  // namespace qvt
