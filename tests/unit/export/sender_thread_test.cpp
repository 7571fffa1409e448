#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "export_test_support.hpp"

namespace qvt {
namespace {

using namespace test;
using namespace std::chrono_literals;

class SenderThreadTest : public ::testing::Test, public RunFixture {
 protected:
  SenderThreadTest() {
    run.settings.serverIP = "127.0.0.1";
    run.settings.listenerPort = receiver.port();
  }
  ~SenderThreadTest() override {
    if (sender.joinable()) {
      endPipeline();
      sender.join();
    }
    closeExportSocket(exporter);
  }
  void startSender() {
    sender = std::thread([this] { sendFlows(run, exporter, grouper); });
  }
  std::vector<std::string> senderMessages() { return messagesOf("sendFlows"); }
  // What the producer and the analysers do at the end of a run, with `captured` packets read.
  void endPipeline(RunEnd why = RunEnd::stopRequested(), std::uint64_t captured = 0) {
    run.ledger.packetsCaptured.store(captured);
    run.shutdown.request(std::move(why));
    run.shutdown.markProducerFinished();
    run.shutdown.markAnalyserFinished();
  }
  std::vector<std::string> packetKinds() {
    std::vector<std::string> kinds;
    for (const Datagram& packet : receiver.receiveAll()) kinds.push_back(headerOf(packet).flowSetId == 0 ? "T" : "D");
    return kinds;
  }

  UdpReceiver receiver;
  ExportStage exporter;
  HashMapGrouperSender grouper;
  std::thread sender;
};

// However the run ends, the sender's last record is the same; a run that captured nothing sends
// nothing and writes no statistics file, one that did runs its last cycle first.
struct SenderEnd {
  const char* name;
  RunEndKind kind;
  bool beforeTheSender;  // the end was requested before the sender started
  std::uint64_t captured;
  std::vector<std::string> packets;  // T: template, D: data
};

void PrintTo(const SenderEnd& c, std::ostream* out) { *out << c.name; }

class SenderEndTest : public SenderThreadTest, public ::testing::WithParamInterface<SenderEnd> {};

TEST_P(SenderEndTest, LastCycleOnlyForARunThatCapturedAndTheSameLastRecord) {
  const SenderEnd& c = GetParam();
  run.settings.flowHoldingDuration = 3600;
  udpInitialize(run, exporter);
  const RunEnd why{c.kind, c.name};
  if (c.beforeTheSender) endPipeline(why, c.captured);
  startSender();
  if (c.captured > 0) {
    BatchFlowTables tables;
    tables.of<FlowKind::TCPv4>() = flowsOf<FlowKind::TCPv4>(3, run.runStartTime + 1);
    grouper.handOverTables(std::move(tables));
  }
  if (!c.beforeTheSender) endPipeline(why, c.captured);
  sender.join();

  EXPECT_EQ(packetKinds(), c.packets);
  EXPECT_EQ(std::filesystem::exists(dir.path() / "QVT" / "FlowTemp" / "temp_1.txt"), c.captured > 0);
  const std::vector<std::string> messages = senderMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("Sender thread started with id : ", 0), 0u);
  EXPECT_EQ(messages[1], "Stop packet capture is set to true, stopping sender thread.");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SenderEndTest,
    ::testing::Values(SenderEnd{"SettingsUnreadable", RunEndKind::CannotCapture, true, 0, {}},
                      SenderEnd{"InterfaceUnusable", RunEndKind::CannotCapture, false, 0, {}},
                      SenderEnd{"StopBeforeAnyPacket", RunEndKind::StopRequested, false, 0, {}},
                      SenderEnd{"ReplayOfNoPacket", RunEndKind::Failed, true, 0, {}},
                      SenderEnd{"StopAfterPackets", RunEndKind::StopRequested, false, 3, {"T", "D", "T"}},
                      SenderEnd{"EndOfFileAfterPackets", RunEndKind::EndOfPackets, false, 3, {"T", "D", "T"}}),
    [](const auto& param) { return std::string(param.param.name); });

// Without a holding interval the cycles run back to back, the first ones possibly before the
// socket is open: those sends fail and are logged, the later ones arrive in sequence.
TEST_F(SenderThreadTest, CyclesRunBackToBackWithoutAHoldingInterval) {
  for (const std::int32_t holding : {0, -5}) {
    SCOPED_TRACE(holding);
    run.settings.flowHoldingDuration = holding;
    run.shutdown.reset();
    startSender();
    udpInitialize(run, exporter);  // while the sender runs
    BatchFlowTables tables;
    tables.of<FlowKind::UDPv4>() = flowsOf<FlowKind::UDPv4>(3, run.runStartTime + 1);
    grouper.handOverTables(std::move(tables));

    // Enough cycles to pass the whole rotation of the statistics files.
    std::vector<Datagram> packets;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (packets.size() < 60 && std::chrono::steady_clock::now() < deadline) {
      if (std::optional<Datagram> packet = receiver.receive(1000ms)) packets.push_back(std::move(*packet));
    }
    endPipeline();
    sender.join();
    for (std::optional<Datagram> packet; (packet = receiver.receive(100ms));) packets.push_back(std::move(*packet));

    ASSERT_GE(packets.size(), 60u);
    std::size_t dataPackets = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(headerOf(packets[i]).sequence, i);
      if (headerOf(packets[i]).flowSetId != 0) ++dataPackets;
    }
    // The table was sent at most once; only if the socket was already open when its cycle came.
    EXPECT_LE(dataPackets, 1u);
    for (int index = 1; index <= 20; ++index) {
      EXPECT_TRUE(
          std::filesystem::exists(dir.path() / "QVT" / "FlowTemp" / ("temp_" + std::to_string(index) + ".txt")));
    }
    EXPECT_EQ(senderMessages().back(), "Stop packet capture is set to true, stopping sender thread.");
    closeExportSocket(exporter);
  }
}

TEST_F(SenderThreadTest, OrderlyStopCutsTheWaitShortAndSendsOnceTheAnalysersAreDone) {
  run.settings.flowHoldingDuration = 3600;
  run.shutdown.expectAnalysers(1);
  udpInitialize(run, exporter);
  startSender();
  BatchFlowTables early;
  early.of<FlowKind::TCPv4>() = flowsOf<FlowKind::TCPv4>(2, run.runStartTime + 1);
  grouper.handOverTables(std::move(early));

  const auto requested = std::chrono::steady_clock::now();
  run.shutdown.request();
  // The analyser still works: nothing goes out until it is done.
  EXPECT_FALSE(receiver.receive(300ms));
  BatchFlowTables last;
  last.of<FlowKind::TCPv4>() = flowsOf<FlowKind::TCPv4>(3, run.runStartTime + 2);
  grouper.handOverTables(std::move(last));
  run.ledger.packetsCaptured.store(5);
  run.shutdown.markProducerFinished();
  // The producer is done, the analyser not yet.
  EXPECT_FALSE(receiver.receive(300ms));
  run.shutdown.markAnalyserFinished();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - requested, 30s);

  std::vector<std::string> packets;
  std::size_t records = 0;
  for (const Datagram& packet : receiver.receiveAll()) {
    packets.push_back(headerOf(packet).flowSetId == 0 ? "T" : "D");
    if (headerOf(packet).flowSetId != 0) records += headerOf(packet).count;
  }
  EXPECT_EQ(packets, (std::vector<std::string>{"T", "D", "T"}));
  EXPECT_EQ(records, 3u);  // the two early flows are among the three of the last batch
  EXPECT_EQ(senderMessages().back(), "Stop packet capture is set to true, stopping sender thread.");
}

// The interval is an hour: the only cycles are the early one and the last one of the stop.
TEST_F(SenderThreadTest, FlowBudgetReachedExportsEarlyWithOneWarning) {
  run.settings.flowHoldingDuration = 3600;
  run.shutdown.expectAnalysers(1);
  grouper.setFlowBudget(5);
  udpInitialize(run, exporter);
  startSender();
  BatchFlowTables below;
  below.of<FlowKind::UDPv4>() = flowsOf<FlowKind::UDPv4>(4, run.runStartTime + 1);
  grouper.handOverTables(std::move(below));
  grouper.mergeHandedOver();
  EXPECT_FALSE(grouper.flowBudgetJustReached());
  BatchFlowTables reaching;
  reaching.of<FlowKind::TCPv4>() = flowsOf<FlowKind::TCPv4>(1, run.runStartTime + 1);
  grouper.handOverTables(std::move(reaching));
  grouper.mergeHandedOver();
  // As an analyser does; a sender that begins its wait only now sees the budget reached anyway.
  if (grouper.flowBudgetReached()) run.clock.wakeSender(run.shutdown);

  std::vector<std::string> early;
  while (early.size() < 4) {
    std::optional<Datagram> packet = receiver.receive(10000ms);
    ASSERT_TRUE(packet);
    early.push_back(headerOf(*packet).flowSetId == 0 ? "T" : "D" + std::to_string(headerOf(*packet).count));
  }
  EXPECT_EQ(early, (std::vector<std::string>{"T", "D1", "D4", "T"}));
  endPipeline(RunEnd::stopRequested(), 5);
  sender.join();
  EXPECT_EQ(receiver.receiveAll().size(), 2u);  // the last cycle's two templates

  std::vector<std::string> warnings;
  for (const LogRecord& record : records()) {
    if (record.level == "WARNING" && record.category == "SENDER") warnings.push_back(record.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"Flow budget reached, exporting early. Flows held : 5"});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "QVT" / "FlowTemp" / "temp_2.txt"));
  EXPECT_EQ(senderMessages().back(), "Stop packet capture is set to true, stopping sender thread.");
}

TEST_F(SenderThreadTest, StopCutsTheIntervalShortAfterTheFirstCycle) {
  run.settings.flowHoldingDuration = 1;
  udpInitialize(run, exporter);
  startSender();
  // The first cycle comes one interval after the start.
  EXPECT_FALSE(receiver.receive(500ms));
  std::optional<Datagram> first = receiver.receive(3000ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(headerOf(*first).sequence, 0u);
  endPipeline(RunEnd::stopRequested(), 1);
  sender.join();
  // The first cycle's IPv6 template, then the last cycle's two.
  EXPECT_GE(packetKinds().size(), 3u);
  EXPECT_EQ(senderMessages().back(), "Stop packet capture is set to true, stopping sender thread.");
}

}  // namespace
}  // namespace qvt
