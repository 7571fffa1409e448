#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "export/sender_cycle.hpp"
#include "export_test_support.hpp"

namespace qvt {
namespace {

using namespace test;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline gives no empty part after a final separator, so it is added here: "a;b;" becomes three
  // parts, not two. Without it a decoded line whose last column is empty would come out one field
  // short. Empty text gives no parts.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// Four bytes are read as IPv4; for anything else inet_ntop reads 16 bytes, so the vector must hold
// them.
std::string addressText(const std::vector<std::uint8_t>& bytes) {
  char text[64] = {};
  inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

// Two cycles of flows of every kind, with the sizes that matter: full packets, a last packet of
// one record, ICMP in the UDPv4 kind, a kind without flows.
class CollectorTest : public ::testing::Test, public RunFixture {
 protected:
  void handOverCycle(std::size_t tcpV4, std::size_t udpV4, std::size_t tcpV6, std::size_t udpV6, bool icmp) {
    BatchFlowTables tables;
    tables.of<FlowKind::TCPv4>() = flowsOf<FlowKind::TCPv4>(tcpV4, run.runStartTime + 1);
    tables.of<FlowKind::UDPv4>() = flowsOf<FlowKind::UDPv4>(udpV4, run.runStartTime + 1);
    tables.of<FlowKind::TCPv6>() = flowsOf<FlowKind::TCPv6>(tcpV6, run.runStartTime + 1);
    tables.of<FlowKind::UDPv6>() = flowsOf<FlowKind::UDPv6>(udpV6, run.runStartTime + 1);
    if (icmp) {
      FlowValues echo;
      echo.protocol = 1;
      echo.srcPort = 0x0800;
      echo.dstPort = 0;
      echo.bytes = 84;
      echo.packets = 1;
      echo.firstSeen = {static_cast<std::int32_t>(run.runStartTime + 1), 0};
      echo.lastSeen = echo.firstSeen;
      addFlowV4(tables.of<FlowKind::UDPv4>(), ipv4("10.9.9.9"), ipv4("10.9.9.1"), echo);
    }
    // What the collector must show, one line per flow.
    for (const auto& [key, flow] : tables.of<FlowKind::TCPv4>()) expected.insert(describe(key, flow, flow.tcpFlags));
    for (const auto& [key, flow] : tables.of<FlowKind::UDPv4>()) expected.insert(describe(key, flow));
    for (const auto& [key, flow] : tables.of<FlowKind::TCPv6>()) expected.insert(describe(key, flow, flow.tcpFlags));
    for (const auto& [key, flow] : tables.of<FlowKind::UDPv6>()) expected.insert(describe(key, flow));
    grouper.handOverTables(std::move(tables));
  }

  // "src dst srcPort dstPort protocol packets bytes flags F first-last" with the times in ms since
  // the base; ICMP shows its type and code in both ports.
  template <typename Key>
  std::string describe(const Key& key, const UdpFlowRecord& flow, std::uint8_t flags = 0) const {
    const std::uint16_t dstPort = key.protocol == 1 ? key.srcPort : key.dstPort;
    const auto first = static_cast<std::uint32_t>(flow.firstSeen.sec - run.runStartTime) * 1000u;
    const auto last = static_cast<std::uint32_t>(flow.lastSeen.sec - run.runStartTime) * 1000u;
    return addressText(bytesOf(key.srcAddr)) + " " + addressText(bytesOf(key.dstAddr)) + " " +
           std::to_string(key.srcPort) + " " + std::to_string(dstPort) + " " + std::to_string(key.protocol) + " " +
           std::to_string(flow.packets) + " " + std::to_string(flow.bytes) + " flags " + std::to_string(flags) + " " +
           std::to_string(first) + "-" + std::to_string(last);
  }

  void exportTwoCycles(std::uint16_t port) { exportTwoCycles("127.0.0.1:" + std::to_string(port)); }
  void exportTwoCycles(const std::string& collectors) {
    run.settings.serverIP = collectors;
    ASSERT_TRUE(udpInitialize(run, exporter));
    handOverCycle(21, 3, 1, 20, true);
    groupAndSendFlows(run, exporter, grouper);
    handOverCycle(40, 1, 41, 0, false);
    groupAndSendFlows(run, exporter, grouper);
    closeExportSocket(exporter);
  }

  // Two cycles, both templates each, 11 data packets: 15 packets numbered 0 to 14.
  void expectTsharkDecodedEveryPacket(const TsharkCollector& tshark) {
    // Nothing the decoder finds fault with: no malformed packet, no warning (sequence numbers
    // included), no error.
    const CommandResult faults = tshark.decode({"-Y", "_ws.malformed || _ws.expert.severity >= 0x00600000", "-T",
                                                "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
    EXPECT_EQ(faults.exitStatus, 0) << faults.errors;
    EXPECT_EQ(faults.output, "");

    const std::vector<std::string> columns = {
        "cflow.sequence",     "cflow.count",       "cflow.flowset_id", "cflow.srcaddr",   "cflow.srcaddrv6",
        "cflow.dstaddr",      "cflow.dstaddrv6",   "cflow.srcport",    "cflow.dstport",   "cflow.protocol",
        "cflow.post_packets", "cflow.post_octets", "cflow.inputint",   "cflow.outputint", "cflow.tcpflags",
        "cflow.timestart",    "cflow.timeend",     "cflow.template_id"};
    std::vector<std::string> args = {"-Y", "cflow", "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=;"};
    for (const std::string& column : columns) {
      args.push_back("-e");
      args.push_back(column);
    }
    const CommandResult decoded = tshark.decode(args);
    ASSERT_EQ(decoded.exitStatus, 0) << decoded.errors;

    std::multiset<std::string> seen;
    std::uint32_t sequence = 0;
    std::size_t templates = 0;
    for (const std::string& line : splitLines(decoded.output)) {
      const std::vector<std::string> fields = split(line, '\t');
      ASSERT_EQ(fields.size(), columns.size()) << line;
      EXPECT_EQ(fields[0], std::to_string(sequence++)) << line;
      const std::size_t count = std::stoul(fields[1]);
      if (fields[2] == "0") {
        ++templates;
        EXPECT_EQ(count, 1u);
        EXPECT_TRUE(fields[17] == "257" || fields[17] == "259") << line;
        continue;
      }
      const bool v6 = fields[2] == "259";
      const std::vector<std::string> src = split(fields[v6 ? 4 : 3], ';');
      const std::vector<std::string> dst = split(fields[v6 ? 6 : 5], ';');
      std::vector<std::vector<std::string>> perRecord;
      for (std::size_t column = 7; column <= 16; ++column) perRecord.push_back(split(fields[column], ';'));
      // The Count is exactly the records present: no record of zeros after the flows.
      ASSERT_EQ(src.size(), count) << line;
      ASSERT_EQ(dst.size(), count) << line;
      for (const std::vector<std::string>& values : perRecord) ASSERT_EQ(values.size(), count) << line;
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(perRecord[5][i], "6566");
        EXPECT_EQ(perRecord[6][i], "0");
        const auto flags = std::stoul(perRecord[7][i], nullptr, 0);
        const auto first = static_cast<std::uint32_t>(std::stod(perRecord[8][i]) * 1000 + 0.5);
        const auto last = static_cast<std::uint32_t>(std::stod(perRecord[9][i]) * 1000 + 0.5);
        seen.insert(src[i] + " " + dst[i] + " " + perRecord[0][i] + " " + perRecord[1][i] + " " + perRecord[2][i] +
                    " " + perRecord[3][i] + " " + perRecord[4][i] + " flags " + std::to_string(flags) + " " +
                    std::to_string(first) + "-" + std::to_string(last));
      }
    }
    EXPECT_EQ(templates, 4u);
    EXPECT_EQ(sequence, 15u);
    EXPECT_EQ(seen, expected);
  }

  void expectNfcapdStoredEveryFlow(const NfcapdCollector& nfcapd) {
    // nfdump files the OUT_ fields as out packets and out bytes; the in columns stay 0.
    const CommandResult flows = nfcapd.nfdump({"-q", "-N", "-o", "fmt:%sa %da %sp %dp %pr %opkt %obyt %ipkt %ibyt"});
    ASSERT_EQ(flows.exitStatus, 0) << flows.errors;
    std::multiset<std::string> stored;
    for (const std::string& line : splitLines(flows.output)) {
      std::istringstream fields(line);
      std::string src, dst, srcPort, dstPort, protocol, packets, bytes, inPackets, inBytes;
      fields >> src >> dst >> srcPort >> dstPort >> protocol >> packets >> bytes >> inPackets >> inBytes;
      EXPECT_EQ(inPackets, "0") << line;
      EXPECT_EQ(inBytes, "0") << line;
      // nfdump shows ICMP type and code from fields of its own; the ports are not compared for ICMP.
      const std::string ports = protocol == "1" ? "" : " " + srcPort + " " + dstPort;
      stored.insert(src + " " + dst + ports + " " + protocol + " " + packets + " " + bytes);
    }
    std::multiset<std::string> sent;
    for (const std::string& flow : expected) {
      std::istringstream fields(flow);
      std::string src, dst, srcPort, dstPort, protocol, packets, bytes;
      fields >> src >> dst >> srcPort >> dstPort >> protocol >> packets >> bytes;
      const std::string ports = protocol == "1" ? "" : " " + srcPort + " " + dstPort;
      sent.insert(src + " " + dst + ports + " " + protocol + " " + packets + " " + bytes);
    }
    EXPECT_EQ(stored.size(), 128u);
    EXPECT_EQ(stored, sent);

    const CommandResult summary = nfcapd.nfdump({"-I"});
    EXPECT_NE(summary.output.find("Flows: 128\n"), std::string::npos) << summary.output;
    EXPECT_NE(summary.output.find("Sequence failures: 0\n"), std::string::npos) << summary.output;
    EXPECT_NE(nfcapd.report().find("Sequence Errors: 0,"), std::string::npos) << nfcapd.report();
  }

  ExportStage exporter;
  HashMapGrouperSender grouper;
  // A multiset, so that a flow sent twice or lost among equal ones changes the comparison.
  std::multiset<std::string> expected;
};

TEST_F(CollectorTest, TsharkDecodesEveryPacketAsSent) {
  if (!programAvailable("tshark")) GTEST_SKIP() << "tshark is not installed";
  TsharkCollector tshark(dir.path());
  ASSERT_TRUE(tshark.ready()) << "tshark did not start capturing";
  exportTwoCycles(tshark.port());
  tshark.stop();

  expectTsharkDecodedEveryPacket(tshark);
}

TEST_F(CollectorTest, NfcapdStoresTheFlowsAsSent) {
  if (!programAvailable("nfcapd") || !programAvailable("nfdump")) GTEST_SKIP() << "nfcapd/nfdump are not installed";
  NfcapdCollector nfcapd(dir.path());
  ASSERT_TRUE(nfcapd.ready()) << "nfcapd did not start";
  exportTwoCycles(nfcapd.port());
  nfcapd.stop();

  expectNfcapdStoredEveryFlow(nfcapd);
}

// Every collector of the list gets every packet with a sequence of its own: tshark on IPv4 and
// nfcapd on ::1 each see every flow and no gap.
TEST_F(CollectorTest, IPv4AndIPv6CollectorsEachGetEveryRecord) {
  if (!programAvailable("tshark") || !programAvailable("nfcapd")) GTEST_SKIP() << "needs tshark and nfcapd";
  TsharkCollector tshark(dir.path());
  NfcapdCollector nfcapd(dir.path(), "::1");
  ASSERT_TRUE(nfcapd.ready()) << "nfcapd did not start on ::1";
  exportTwoCycles("127.0.0.1:" + std::to_string(tshark.port()) + ", [::1]:" + std::to_string(nfcapd.port()));
  tshark.stop();
  nfcapd.stop();
  expectTsharkDecodedEveryPacket(tshark);
  expectNfcapdStoredEveryFlow(nfcapd);
}

// A collector that refuses (ICMP port unreachable) changes nothing of what the other gets, nor
// when: the paced packets arrive on the schedule they keep alone.
TEST_F(CollectorTest, ARefusingCollectorLeavesTheOtherAsAlone) {
  if (!programAvailable("tshark")) GTEST_SKIP() << "tshark is not installed";
  TsharkCollector tshark(dir.path());
  // 15 packets at 50 a second: 280 ms from the first to the last of each cycle's schedule.
  run.settings.exportRate = 50;
  exportTwoCycles("127.0.0.1:" + std::to_string(freeUdpPort()) + ",127.0.0.1:" + std::to_string(tshark.port()));
  tshark.stop();
  expectTsharkDecodedEveryPacket(tshark);
  EXPECT_EQ(run.ledger.exported.datagramsSent.load() + run.ledger.exported.datagramsFailed.load(), 30u);
  EXPECT_GT(exporter.destinations[0].datagramsFailed, 0u);
  EXPECT_EQ(exporter.destinations[1].datagramsFailed, 0u);

  const CommandResult times = tshark.decode({"-Y", "cflow", "-T", "fields", "-e", "frame.time_relative"});
  const std::vector<std::string> lines = splitLines(times.output);
  ASSERT_EQ(lines.size(), 15u);
  // The first cycle's four packets of IPv4 and three of IPv6 were due 20 ms apart.
  for (std::size_t i = 1; i < 7; ++i) {
    const double gap = std::stod(lines[i]) - std::stod(lines[i - 1]);
    EXPECT_GT(gap, 0.010) << i;
    EXPECT_LT(gap, 0.200) << i;
  }
}

}  // namespace
}  // namespace qvt
