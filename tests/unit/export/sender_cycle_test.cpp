/*
 * Runs sending cycles on the test's own thread against a local UDP receiver and checks what a
 * cycle leaves behind: datagrams, a line in a rotating statistics file, and log records. The cycle
 * tests hand flow tables or counts to the grouper first, then run the cycle, which merges the
 * tables, sends them between templates, reports the totals and resets them. The packet sequence
 * and the file index carry over from one cycle to the next, while the totals do not. The later
 * tests call the statistics helpers directly, without sending anything.
 */
#include "export/sender_cycle.hpp"

#include <gtest/gtest.h>

#include "export/statistics_step.hpp"
#include "export_test_support.hpp"

namespace qvt {
namespace {

using namespace test;

// Both fixtures filter the log by this function name, so it must match the name that the cycle and
// the capture report log under, character for character.
constexpr const char* kCycle = "HashMapGrouperSender::groupAndSendFlows";

// Each test gets its own run, exporter, receiver and grouper, so sequence numbers start at 0 and
// the first statistics file is number 1.
class SenderCycleTest : public ::testing::Test, public ExporterFixture {
 protected:
  // The call returns when the cycle is over, so a test can read the file and the log right after
  // it without waiting.
  void cycle() { groupAndSendFlows(run, exporter, grouper); }
  std::string statsFile(int index) {
    return readText(dir.path() / "QVT" / "FlowTemp" / ("temp_" + std::to_string(index) + ".txt"));
  }
  // Takes flow counts in the order TCPv4, UDPv4, TCPv6, UDPv6, and an absolute second, which is
  // why callers add to runStartTime. Two calls for the same kind produce overlapping flows: after
  // 21 and then 5 TCPv4 flows there are still 21 distinct ones, five of them merged.
  void handOver(std::size_t tcpV4, std::size_t udpV4, std::size_t tcpV6, std::size_t udpV6, std::int64_t second) {
    BatchFlowTables tables;
    tables.of<FlowKind::TCPv4>() = flowsOf<FlowKind::TCPv4>(tcpV4, second);
    tables.of<FlowKind::UDPv4>() = flowsOf<FlowKind::UDPv4>(udpV4, second);
    tables.of<FlowKind::TCPv6>() = flowsOf<FlowKind::TCPv6>(tcpV6, second);
    tables.of<FlowKind::UDPv6>() = flowsOf<FlowKind::UDPv6>(udpV6, second);
    grouper.handOverTables(std::move(tables));
  }
  // Keeps the records in log order. A cycle without errors or a raised rate leaves three of them
  // (totals, capture statistics, closing line), so index 3 is the first record of a second cycle.
  std::vector<LogRecord> cycleRecords() {
    std::vector<LogRecord> found;
    for (const LogRecord& record : records()) {
      if (record.function == kCycle) found.push_back(record);
    }
    return found;
  }

  HashMapGrouperSender grouper;
};

// What a packet is: "T257" for a template, "D257/6 x20" for data of that flowset, protocol and count.
std::string describe(const Datagram& packet) {
  // The packet header takes 20 bytes and the flowset's id and length 4 more, so a template's own
  // id is at byte 24. For data the protocol is read from the first record alone, which is enough
  // as long as a packet holds one kind of flow.
  const ExportHeader header = headerOf(packet);
  if (header.flowSetId == 0) return "T" + std::to_string(be16(packet, 24));
  const std::vector<ExportedRecord> records = recordsOf(packet);
  return "D" + std::to_string(header.flowSetId) + "/" + std::to_string(records.empty() ? 0 : records[0].protocol) +
         " x" + std::to_string(header.count);
}

// Templates go out even when there is nothing to describe with them, and the zero totals still get
// their file and record.
TEST_F(SenderCycleTest, CycleWithoutTablesSendsBothTemplatesAndZeroStatistics) {
  cycle();
  std::vector<std::string> packets;
  for (const Datagram& packet : receiver.receiveAll()) packets.push_back(describe(packet));
  EXPECT_EQ(packets, (std::vector<std::string>{"T257", "T259"}));
  EXPECT_EQ(statsFile(1), "0,0,0,0");

  std::vector<std::string> messages;
  for (const LogRecord& record : cycleRecords())
    messages.push_back(record.level + " " + record.category + " " + record.message);
  const std::vector<std::string> expected = {
      "INFO SENDER Current stats : flowSent-> 0 flowDrop-> 0 totc-> 0 ipc-> 0 totalBytes->0",
      "WARNING STATS via SENDER No capture is open, capture statistics not read.",
      "INFO SENDER Grouped hashmaps and sent flows.",
  };
  EXPECT_EQ(messages, expected);
}

TEST_F(SenderCycleTest, SendsTemplatesAndKindsInOrderUnderOneSequence) {
  // A data packet holds at most 20 records, so 21 TCPv4 flows need two packets while 20 UDPv6
  // flows fit in one.
  handOver(21, 3, 1, 20, run.runStartTime + 1);
  handOver(5, 0, 0, 0, run.runStartTime + 2);  // five TCPv4 flows again
  cycle();

  const std::vector<Datagram> packets = receiver.receiveAll();
  std::vector<std::string> kinds;
  std::uint32_t sequence = 0;
  std::size_t doubled = 0;
  for (const Datagram& packet : packets) {
    kinds.push_back(describe(packet));
    // Templates and data packets share one counter, which goes up by one per packet and not per
    // flow.
    EXPECT_EQ(headerOf(packet).sequence, sequence++);
    if (headerOf(packet).flowSetId != 257) continue;
    for (const ExportedRecord& record : recordsOf(packet)) {
      if (record.protocol != 6) continue;
      // The source port gives back the flow's index, from which its expected values follow. Flow 4
      // was handed over twice, so its bytes are 2 * (60 + 4) = 128; flow 5 came once and has 65.
      const std::uint32_t i = record.srcPort - 1024u;
      const bool merged = i < 5;
      EXPECT_EQ(record.bytes, (merged ? 2 : 1) * (60 + i));
      // Times are milliseconds since the run started. Merging keeps the earlier first time and the
      // later last time, so only the last time differs for the doubled flows.
      EXPECT_EQ(record.firstSwitched, 1000u);
      EXPECT_EQ(record.lastSwitched, merged ? 3000u : 2000u);
      if (merged) ++doubled;
    }
  }
  const std::vector<std::string> expected = {"T257", "D257/6 x20", "D257/6 x1",  "D257/17 x3",
                                             "T259", "D259/6 x1",  "D259/17 x20"};
  EXPECT_EQ(kinds, expected);
  // Shows that the merged case was really met five times; without it the loop would also pass if
  // no TCPv4 record had arrived.
  EXPECT_EQ(doubled, 5u);
  // 21 + 3 + 1 + 20 = 45 flows: the five repeated ones count once, because flows are counted as
  // sent after merging.
  EXPECT_EQ(statsFile(1), "45,0,0,0");
  // The cycle has already written the total to the file and set the counter back to 0.
  EXPECT_EQ(run.ledger.flowSent.load(), 0u);
}

// At 4 packets a second a cycle of 7 would take 1.75 s, more than half the 1 s interval: it is
// sent faster, within the half, with one WARNING, and every packet arrives in order.
TEST_F(SenderCycleTest, CycleThatWouldOutlastHalfTheIntervalIsSentFasterWithAWarning) {
  // The seven packets are five of data and two templates. Half of the 1 s interval is 0.5 s, and 7
  // / 0.5 gives the 14 packets per second in the warning.
  run.settings.exportRate = 4;
  run.settings.flowHoldingDuration = 1;
  handOver(21, 3, 1, 20, run.runStartTime + 1);
  cycle();
  std::vector<std::uint32_t> sequences;
  for (const Datagram& packet : receiver.receiveAll()) sequences.push_back(headerOf(packet).sequence);
  EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  std::vector<std::string> warnings;
  for (const LogRecord& record : cycleRecords()) {
    // The category check leaves out the warning about the missing capture, which is logged under
    // "STATS via SENDER".
    if (record.level == "WARNING" && record.category == "SENDER") warnings.push_back(record.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"Export rate raised to send the cycle within half the holding "
                                               "interval. Export packets : 7, packets per second : 14"});
}

TEST_F(SenderCycleTest, SequenceNumbersRunOnOverCycles) {
  // The 30 TCPv4 flows take two packets and the UDPv4 flow a third. In the next cycle 41 TCPv6
  // flows take three and the two UDPv6 flows one.
  handOver(30, 1, 0, 0, run.runStartTime + 1);
  cycle();
  handOver(0, 0, 41, 2, run.runStartTime + 1);
  cycle();
  cycle();
  std::vector<std::uint32_t> sequences;
  for (const Datagram& packet : receiver.receiveAll()) sequences.push_back(headerOf(packet).sequence);
  // 2 + 2 + 1 data and 2 templates; 3 + 1 data and 2 templates; 2 templates.
  ASSERT_EQ(sequences.size(), 5u + 6u + 2u);
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i);
}

TEST_F(SenderCycleTest, StatisticsFileAndRecordShowTheCycleThenStartAfresh) {
  handOver(60, 0, 0, 0, run.runStartTime + 1);
  // The arguments are total packets, IP packets and bytes, and calls add up: 1000 + 500, 950 + 500
  // and 8000 + 4345. The bytes appear in the log record but not in the file.
  grouper.addCounts(1000, 950, 8000);
  grouper.addCounts(500, 500, 4345);
  cycle();
  EXPECT_EQ(statsFile(1), "60,0,1500,1450");
  cycle();
  EXPECT_EQ(statsFile(2), "0,0,0,0");

  const std::vector<LogRecord> found = cycleRecords();
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].message, "Current stats : flowSent-> 60 flowDrop-> 0 totc-> 1500 ipc-> 1450 totalBytes->12345");
  EXPECT_EQ(found[3].message, "Current stats : flowSent-> 0 flowDrop-> 0 totc-> 0 ipc-> 0 totalBytes->0");
}

TEST_F(SenderCycleTest, FilesRotateThroughTwentyAndTheTwentyFirstReplacesTheFirst) {
  for (int cycleNumber = 1; cycleNumber <= 21; ++cycleNumber) {
    // The cycle's number serves as its packet count, so each file's content tells which cycle
    // wrote it.
    grouper.addCounts(static_cast<std::uint64_t>(cycleNumber), 100, 0);
    cycle();
  }
  // Holds cycle 21 alone: the file is replaced, not appended to.
  EXPECT_EQ(statsFile(1), "0,0,21,100");
  for (int index = 2; index <= 20; ++index) EXPECT_EQ(statsFile(index), "0,0," + std::to_string(index) + ",100");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "QVT" / "FlowTemp" / "temp_21.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "QVT" / "FlowTemp" / "temp_0.txt"));
  EXPECT_EQ(exporter.statsFileIndex, 2);
}

TEST_F(SenderCycleTest, LargeTotalsGoToTheFileAsLow32BitsSignedAndToTheLogWhole) {
  // 2^31 + 5 does not fit a signed 32-bit number and wraps to -2147483643; 2^32 + 7 keeps just its
  // low bits, 7. The log prints the 64-bit values unchanged.
  grouper.addCounts((1ull << 31) + 5, (1ull << 32) + 7, 1ull << 40);
  cycle();
  EXPECT_EQ(statsFile(1), "0,0,-2147483643,7");
  const std::vector<LogRecord> found = cycleRecords();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].message,
            "Current stats : flowSent-> 0 flowDrop-> 0 totc-> 2147483653 ipc-> 4294967303 totalBytes->1099511627776");
}

TEST_F(SenderCycleTest, UnopenableStatisticsFileIsAnErrorAndTheTotalsStillReset) {
  // A folder where the file should be: it cannot be opened for writing.
  const std::filesystem::path blocked = dir.path() / "QVT" / "FlowTemp" / "temp_1.txt";
  std::filesystem::create_directories(blocked);
  handOver(3, 0, 0, 0, run.runStartTime + 1);
  grouper.addCounts(10, 9, 800);
  cycle();
  cycle();

  std::vector<std::string> messages;
  for (const LogRecord& record : cycleRecords()) messages.push_back(record.level + " " + record.message);
  const std::vector<std::string> expected = {
      "ERROR Unable to open the statistics file : " + run.serverHomePath + "QVT/FlowTemp/temp_1.txt",
      "INFO Current stats : flowSent-> 3 flowDrop-> 0 totc-> 10 ipc-> 9 totalBytes->800",
      "WARNING No capture is open, capture statistics not read.",
      "INFO Grouped hashmaps and sent flows.",
      "INFO Current stats : flowSent-> 0 flowDrop-> 0 totc-> 0 ipc-> 0 totalBytes->0",
      "WARNING No capture is open, capture statistics not read.",
      "INFO Grouped hashmaps and sent flows.",
  };
  EXPECT_EQ(messages, expected);
  // The file index moves on even though the first file could not be written, so the blocked path
  // does not hold up the next cycle.
  EXPECT_EQ(statsFile(2), "0,0,0,0");
}

// Lost: four packets of a new flow that found no room (the budget of 1 holds two flows), and the
// seven of a batch overwritten in the full ring. The next step starts again from 0.
TEST_F(SenderCycleTest, PacketsLostSinceTheLastStepGoToTheFileAndTheRecord) {
  // The budget must be set before the merge, since that is where a new flow is admitted or its
  // packets are counted as lost.
  grouper.setFlowBudget(1);
  BatchFlowTables tables;
  for (std::uint16_t port = 1; port <= 3; ++port)
    tables.of<FlowKind::UDPv4>()[makeFlowKeyV4(1, port, 2, 53, 17)].packets = 4;
  grouper.handOverTables(std::move(tables));
  grouper.mergeHandedOver();
  // As the dispatcher counts an overwritten batch.
  run.ledger.overwrittenPackets.fetch_add(7);
  cycle();
  cycle();
  // Two flows sent, and 4 + 7 = 11 packets lost. All three flows have four packets, so the result
  // is the same whichever one is turned away.
  EXPECT_EQ(statsFile(1), "2,11,0,0");
  EXPECT_EQ(statsFile(2), "0,0,0,0");
  const std::vector<LogRecord> found = cycleRecords();
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].message, "Current stats : flowSent-> 2 flowDrop-> 11 totc-> 0 ipc-> 0 totalBytes->0");
  EXPECT_EQ(found[3].message, "Current stats : flowSent-> 0 flowDrop-> 0 totc-> 0 ipc-> 0 totalBytes->0");
}

// The subtraction is done in unsigned 32 bits, so one wrap between two reads does no harm: 0x10 -
// 0xFFFFFFF0 gives 0x20.
TEST(StatisticsStepTest, CaptureDropsAreTheDifferenceOfTheWrappingCounters) {
  const auto drops = [](std::uint32_t last, std::uint32_t now) {
    return captureDropsSince(CaptureStatsRecord{0, last, 0}, CaptureStatsRecord{0, now, 0});
  };
  EXPECT_EQ(drops(0, 0), 0u);
  EXPECT_EQ(drops(100, 250), 150u);
  EXPECT_EQ(drops(0xFFFFFFF0u, 0x10u), 0x20u);
}

// All four numbers are written as signed 32-bit values, so 0xFFFFFFFF becomes -1. The home path is
// put in front as it is and must bring its own trailing slash; an empty one gives a relative path.
// The index runs from 1 to 20 and then returns to 1.
TEST(StatisticsStepTest, FileLineAndPathFollowTheFixedLayout) {
  EXPECT_EQ(statsFileLine(60, 0, 1500, 1450), "60,0,1500,1450");
  EXPECT_EQ(statsFileLine(0xFFFFFFFFu, 0, 0, 0), "-1,0,0,0");
  EXPECT_EQ(statsFileLine(1, 0, 0xFFFFFFFFull, 1ull << 31), "1,0,-1,-2147483648");
  EXPECT_EQ(statsFileLine(1, 7, 2, 3), "1,7,2,3");
  EXPECT_EQ(statsFileLine(1, (1ull << 32) + 5, 2, 3), "1,5,2,3");
  EXPECT_EQ(statsFilePath("/opt/qvt/", 7), "/opt/qvt/QVT/FlowTemp/temp_7.txt");
  EXPECT_EQ(statsFilePath("", 20), "QVT/FlowTemp/temp_20.txt");
  EXPECT_EQ(nextStatsFileIndex(1), 2);
  EXPECT_EQ(nextStatsFileIndex(19), 20);
  EXPECT_EQ(nextStatsFileIndex(20), 1);
}

class CaptureStatsReportTest : public ::testing::Test, public RunFixture {
 protected:
  // The category is part of the text because it differs between a successful read ("STATS") and a
  // failed or impossible one ("STATS via SENDER").
  std::vector<std::string> reports() {
    std::vector<std::string> found;
    for (const LogRecord& record : records()) {
      if (record.function == kCycle) found.push_back(record.level + " " + record.category + " " + record.message);
    }
    return found;
  }
  // Does what a successful capture read does: the counters must be in the ledger before the
  // report, which compares them with the last ones and then keeps them as the new last ones.
  void read(std::uint32_t received, std::uint32_t dropped) {
    run.ledger.captureStats = {received, dropped, 0};
    reportCaptureStats(run, CaptureStatsResult::Read, "");
  }
  HashMapGrouperSender grouper;
};

TEST_F(CaptureStatsReportTest, ReportsDifferencesSinceTheLastSuccessfulRead) {
  read(100, 5);
  read(150, 5);
  reportCaptureStats(run, CaptureStatsResult::Failed, "read error on lo");
  read(180, 9);  // against the last successful read, not the failed one
  // Puts the last values just below the wrap: received goes from 0xFFFFFFF0 to 0x10, a difference
  // of 32, and dropped from 0xFFFFFFFF to 1, a difference of 2.
  run.ledger.lastCaptureStats = {0xFFFFFFF0u, 0xFFFFFFFFu, 0};
  read(0x10, 1);  // the 32-bit counters wrapped
  reportCaptureStats(run, CaptureStatsResult::NoHandle, "");

  // A cycle with drops also says so at WARNING.
  const std::vector<std::string> expected = {
      "INFO STATS packetsReceived-> 100 packetsDropped-> 5",
      "WARNING STATS The capture dropped packets in this cycle. Packets dropped : 5",
      "INFO STATS packetsReceived-> 50 packetsDropped-> 0",
      "WARNING STATS via SENDER Error getting stats : read error on lo",
      "INFO STATS packetsReceived-> 30 packetsDropped-> 4",
      "WARNING STATS The capture dropped packets in this cycle. Packets dropped : 4",
      "INFO STATS packetsReceived-> 32 packetsDropped-> 2",
      "WARNING STATS The capture dropped packets in this cycle. Packets dropped : 2",
      "WARNING STATS via SENDER No capture is open, capture statistics not read.",
  };
  EXPECT_EQ(reports(), expected);
  EXPECT_EQ(run.ledger.lastCaptureStats.received, 0x10u);
  EXPECT_EQ(run.ledger.lastCaptureStats.dropped, 1u);
}

TEST_F(CaptureStatsReportTest, FailedReadKeepsTheLastValues) {
  read(100, 5);
  // Values left in the ledger by a failed read must not become the base of the next difference, or
  // the next good read would be compared with 999 instead of 100.
  run.ledger.captureStats = {999, 999, 999};
  reportCaptureStats(run, CaptureStatsResult::Failed, "gone");
  EXPECT_EQ(run.ledger.lastCaptureStats.received, 100u);
  EXPECT_EQ(run.ledger.lastCaptureStats.dropped, 5u);
}

}  // namespace
}  // namespace qvt
