// A large table's packets are sent on a thread of their own while the sender writes them: the
// collector must see what a sender alone would have sent, in the same order.
#include "export/send_worker.hpp"

#include <gtest/gtest.h>

#include <set>

#include "export/data_packet_builder.hpp"
#include "export/netflow_packets.hpp"
#include "export_test_support.hpp"

namespace qvt {
namespace {

using namespace test;
using netflow::AddressFamily;

// Enough flows for the sending thread, and a last packet that is not full.
constexpr std::size_t kManyFlows = 3 * kFlowsSentOnTwoThreads + 7;

TEST(SendWorkerTest, ALargeTableArrivesWholeAndInTheOrderItWasWritten) {
  ExporterFixture fixture;
  RunContext& run = fixture.run;
  generateFlowTemplate(run, fixture.exporter, AddressFamily::IPv4);
  ASSERT_TRUE(
      sendThrough<FlowKind::TCPv4>(run, fixture.exporter, flowsOf<FlowKind::TCPv4>(kManyFlows, run.runStartTime + 1)));
  // Sent by the sender alone, after the table: it must come after every packet of the table.
  generateFlowTemplate(run, fixture.exporter, AddressFamily::IPv6);
  EXPECT_EQ(fixture.exporter.sendWorker, nullptr);

  const std::vector<Datagram> packets = fixture.receiver.receiveAll();
  const std::size_t dataPackets = (kManyFlows + 19) / 20;
  ASSERT_EQ(packets.size(), dataPackets + 2);
  std::set<std::uint16_t> srcPorts;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const ExportHeader header = headerOf(packets[i]);
    EXPECT_EQ(header.sequence, i);
    const bool isTemplate = i == 0 || i + 1 == packets.size();
    EXPECT_EQ(header.flowSetId == 0, isTemplate) << "packet " << i;
    if (isTemplate) continue;
    EXPECT_EQ(header.count, i < dataPackets ? 20u : kManyFlows - 20 * (dataPackets - 1)) << "packet " << i;
    for (const ExportedRecord& record : recordsOf(packets[i])) srcPorts.insert(record.srcPort);
  }
  EXPECT_EQ(srcPorts.size(), kManyFlows);
  EXPECT_EQ(run.ledger.flowSent.load(), kManyFlows);
  EXPECT_EQ(run.ledger.exported.datagramsSent.load(), packets.size());
  EXPECT_EQ(fixture.exporter.destinations[0].sequenceNumber, packets.size());
}

TEST(SendWorkerTest, PacketsThatFailOnTheSendingThreadAreCountedAndTheFirstOnesLogged) {
  RunFixture fixture;
  ExportStage exporter;  // never opened: every send is refused
  ASSERT_TRUE(sendThrough<FlowKind::UDPv6>(fixture.run, exporter,
                                           flowsOf<FlowKind::UDPv6>(kManyFlows, fixture.run.runStartTime + 1)));

  const std::size_t dataPackets = (kManyFlows + 19) / 20;
  EXPECT_EQ(fixture.run.ledger.flowSent.load(), 0u);
  EXPECT_EQ(fixture.run.ledger.exported.datagramsFailed.load(), dataPackets);
  EXPECT_EQ(exporter.failedSends, dataPackets);
  std::size_t logged = 0;
  for (const LogRecord& record : fixture.records()) {
    if (record.level == "ERROR" && record.message == "Sending failed for UDPv6 flow.") ++logged;
  }
  EXPECT_EQ(logged, ExportStage::kFailedSendsWithARecord);
}

}  // namespace
}  // namespace qvt
