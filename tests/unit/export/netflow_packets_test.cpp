#include "export/netflow_packets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>

#include "export/record_layout.hpp"
#include "export_test_support.hpp"

namespace qvt {
namespace {

using namespace test;
using netflow::AddressFamily;

// GoogleTest builds a new object for each test, so each one starts with its own receiver, its own
// log and an exporter that has sent nothing.
class NetflowPacketsTest : public ::testing::Test, public ExporterFixture {};

// The two clock readings enclose the send, so the header's second must lie between them. The
// uptime is then computed from the header's own seconds, which requires both fields to stem from
// one reading of the clock.
void expectHeaderTimes(const ExportHeader& header, std::int64_t before, std::int64_t after, std::int64_t base) {
  EXPECT_GE(header.unixSecs, static_cast<std::uint32_t>(before));
  EXPECT_LE(header.unixSecs, static_cast<std::uint32_t>(after));
  EXPECT_EQ(header.sysUpTime, (header.unixSecs - static_cast<std::uint32_t>(base)) * 1000u);
}

void appendBigEndian(Datagram& out, std::uint32_t value, int bytes) {
  // The highest byte goes first: 300 in four bytes is 00 00 01 2C.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The template packet as it must stand, with the given times and sequence number.
Datagram templateBytes(AddressFamily family, const ExportHeader& times, std::uint32_t sequence) {
  const bool v6 = family == AddressFamily::IPv6;
  Datagram expected;
  // Version 9, then a count of one, for the single template in the packet.
  appendBigEndian(expected, 9, 2);
  appendBigEndian(expected, 1, 2);
  // The times change from run to run, so they are taken from the received packet; the caller
  // checks them separately.
  appendBigEndian(expected, times.sysUpTime, 4);
  appendBigEndian(expected, times.unixSecs, 4);
  appendBigEndian(expected, sequence, 4);
  appendBigEndian(expected, 300, 4);
  // Flow set ID 0 marks a template flow set.
  appendBigEndian(expected, 0, 2);
  // 4 bytes of flow set header, 4 of template header and 13 fields of 4 bytes each make 60; with
  // the 20 bytes of packet header the datagram has 80.
  appendBigEndian(expected, 60, 2);
  appendBigEndian(expected, v6 ? 259 : 257, 2);
  appendBigEndian(expected, 13, 2);
  // Each field is written as its type followed by its length.
  for (const auto& field : test::templateFields(v6)) {
    appendBigEndian(expected, field[0], 2);
    appendBigEndian(expected, field[1], 2);
  }
  return expected;
}

TEST_F(NetflowPacketsTest, TemplatePacketsAreTheFixedEightyBytesOfTheirFamily) {
  std::uint32_t sequence = 0;
  for (const AddressFamily family : {AddressFamily::IPv4, AddressFamily::IPv6}) {
    const std::int64_t before = run.clock.wallSeconds();
    generateFlowTemplate(run, exporter, family);
    const std::int64_t after = run.clock.wallSeconds();
    std::optional<Datagram> packet = receiver.receive();
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 80u);
    const ExportHeader header = headerOf(*packet);
    expectHeaderTimes(header, before, after, run.runStartTime);
    // The times are checked above; everything else is fixed.
    EXPECT_EQ(*packet, templateBytes(family, header, sequence++));
  }
  EXPECT_EQ(run.ledger.flowSent.load(), 0u);  // templates carry no flows
}

const std::uint32_t kSrc4 = ipv4("198.51.100.7");
const std::uint32_t kDst4 = ipv4("203.0.113.9");
const std::array<std::uint8_t, 16> kSrc6 = ipv6("2001:db8::7");
const std::array<std::uint8_t, 16> kDst6 = ipv6("2001:db8:0:1::9");

// What a data packet of kind K must show: the specified layout's template and record size.
template <FlowKind K>
struct ExpectedPackets {
  static constexpr bool v6 = kIsV6Kind<K>;
  static constexpr std::uint16_t flowSetId = v6 ? 259 : 257;
  static constexpr std::size_t recordSize = v6 ? 59 : 35;
  static constexpr bool tcp = std::is_same_v<typename FlowKindRow<K>::Record, TcpFlowRecord>;
};

template <typename Kind>
class DataRecordFieldsTest : public ::testing::Test {};
TYPED_TEST_SUITE(DataRecordFieldsTest, EveryFlowKind, FlowKindName);

TYPED_TEST(DataRecordFieldsTest, CarriesHeaderAndRecordFieldByField) {
  constexpr FlowKind K = TypeParam::value;
  using Expected = ExpectedPackets<K>;
  ExporterFixture fixture;
  RunContext& run = fixture.run;
  const TestFlowPattern pattern = testFlowPattern(K);
  FlowValues values;
  values.srcPort = pattern.srcPortBase;
  values.dstPort = pattern.dstPort;
  values.protocol = pattern.protocol;
  values.tos = 0xB8;
  values.bytes = 0xDEADBEEF;
  values.packets = 0x01020304;
  values.tcpFlags = 0x1B;
  values.firstSeen = {static_cast<std::int32_t>(run.runStartTime + 5), 999999};
  values.lastSeen = {static_cast<std::int32_t>(run.runStartTime + 9), 1};
  FlowTableOf<K> table;
  if constexpr (Expected::v6) {
    addFlowV6(table, kSrc6, kDst6, values);
  } else {
    addFlowV4(table, kSrc4, kDst4, values);
  }
  const std::int64_t before = run.clock.wallSeconds();
  EXPECT_TRUE(sendThrough<K>(run, fixture.exporter, std::move(table)));
  const std::int64_t after = run.clock.wallSeconds();

  std::optional<Datagram> packet = fixture.receiver.receive();
  ASSERT_TRUE(packet);
  const std::size_t flowSetLength = (4 + Expected::recordSize + 3) / 4 * 4;
  ASSERT_EQ(packet->size(), 20 + flowSetLength);
  const ExportHeader header = headerOf(*packet);
  EXPECT_EQ(header.version, 9);
  EXPECT_EQ(header.count, 1);
  expectHeaderTimes(header, before, after, run.runStartTime);
  EXPECT_EQ(header.sequence, 0u);
  EXPECT_EQ(header.sourceId, 300u);
  EXPECT_EQ(header.flowSetId, Expected::flowSetId);
  EXPECT_EQ(header.flowSetLength, flowSetLength);

  const std::vector<ExportedRecord> records = recordsOf(*packet);
  ASSERT_EQ(records.size(), 1u);
  const ExportedRecord& record = records[0];
  EXPECT_EQ(record.srcAddr, Expected::v6 ? bytesOf(kSrc6) : bytesOf(kSrc4));
  EXPECT_EQ(record.dstAddr, Expected::v6 ? bytesOf(kDst6) : bytesOf(kDst4));
  EXPECT_EQ(record.inputSnmp, 6566);
  EXPECT_EQ(record.outputSnmp, 0);
  EXPECT_EQ(record.srcPort, values.srcPort);
  // ICMPv6, as ICMP, shows its type and code in both port fields.
  EXPECT_EQ(record.dstPort, values.protocol == 58 ? values.srcPort : values.dstPort);
  EXPECT_EQ(record.bytes, 0xDEADBEEFu);
  EXPECT_EQ(record.packets, 0x01020304u);
  // Whole seconds since the base: the microseconds are not exported.
  EXPECT_EQ(record.firstSwitched, 5000u);
  EXPECT_EQ(record.lastSwitched, 9000u);
  EXPECT_EQ(record.tcpFlags, Expected::tcp ? 0x1B : 0);  // a UDP kind's record has no flags
  EXPECT_EQ(record.tos, 0xB8);
  EXPECT_EQ(record.protocol, values.protocol);
  for (std::size_t at = 24 + Expected::recordSize; at < packet->size(); ++at) EXPECT_EQ(packet->at(at), 0) << at;
  EXPECT_EQ(run.ledger.flowSent.load(), 1u);
}

template <typename Kind>
class PacketSplitTest : public ::testing::Test {};
TYPED_TEST_SUITE(PacketSplitTest, EveryFlowKind, FlowKindName);

TYPED_TEST(PacketSplitTest, LastPacketCarriesOnlyTheFlowsThatRemain) {
  constexpr FlowKind K = TypeParam::value;
  using Expected = ExpectedPackets<K>;
  for (const std::size_t flows : std::initializer_list<std::size_t>{0, 1, 19, 20, 21, 40, 41, 1000}) {
    SCOPED_TRACE(std::to_string(flows) + " flows");
    ExporterFixture fixture;
    RunContext& run = fixture.run;
    EXPECT_TRUE(sendThrough<K>(run, fixture.exporter, flowsOf<K>(flows, run.runStartTime + 1)));
    const std::vector<Datagram> packets = fixture.receiver.receiveAll();

    ASSERT_EQ(packets.size(), (flows + 19) / 20);
    std::size_t records = 0;
    std::set<std::uint16_t> srcPorts;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Datagram& packet = packets[i];
      const std::size_t expectedCount = i + 1 < packets.size() ? 20 : flows - 20 * i;
      const std::size_t expectedLength = (4 + expectedCount * Expected::recordSize + 3) / 4 * 4;
      const ExportHeader header = headerOf(packet);
      EXPECT_EQ(header.count, expectedCount);
      EXPECT_EQ(header.flowSetId, Expected::flowSetId);
      EXPECT_EQ(header.flowSetLength, expectedLength);
      EXPECT_EQ(header.sequence, i);
      ASSERT_EQ(packet.size(), 20 + expectedLength);
      EXPECT_EQ(header.flowSetLength % 4, 0);
      for (std::size_t at = 24 + expectedCount * Expected::recordSize; at < packet.size(); ++at) {
        EXPECT_EQ(packet[at], 0) << "padding byte " << at << " of packet " << i;
      }
      for (const ExportedRecord& record : recordsOf(packet)) {
        // Every record is a real flow: no record of zeros.
        EXPECT_NE(record.bytes, 0u);
        EXPECT_NE(record.srcPort, 0u);
        srcPorts.insert(record.srcPort);
        ++records;
      }
    }
    EXPECT_EQ(records, flows);
    EXPECT_EQ(srcPorts.size(), flows);  // each flow once
    EXPECT_EQ(run.ledger.flowSent.load(), flows);
    EXPECT_EQ(fixture.exporter.destinations[0].sequenceNumber, packets.size());
  }
}

TEST_F(NetflowPacketsTest, IcmpFlowShowsTypeAndCodeInBothPortFields) {
  FlowTableOf<FlowKind::UDPv4> table;
  FlowValues echo;
  echo.protocol = 1;
  echo.srcPort = 0x0800;  // echo request, code 0
  echo.dstPort = 0;
  FlowValues unreachable = echo;
  unreachable.srcPort = 0x0303;  // port unreachable
  FlowValues udp;
  udp.srcPort = 5000;
  udp.dstPort = 53;
  addFlowV4(table, ipv4("10.0.0.1"), ipv4("10.0.0.2"), echo);
  addFlowV4(table, ipv4("10.0.0.1"), ipv4("10.0.0.3"), unreachable);
  addFlowV4(table, ipv4("10.0.0.1"), ipv4("10.0.0.4"), udp);
  EXPECT_TRUE(sendThrough<FlowKind::UDPv4>(run, exporter, std::move(table)));

  std::optional<Datagram> packet = receiver.receive();
  ASSERT_TRUE(packet);
  std::map<std::uint8_t, std::vector<std::pair<std::uint16_t, std::uint16_t>>> portsByProtocol;
  for (const ExportedRecord& record : recordsOf(*packet)) {
    portsByProtocol[record.protocol].emplace_back(record.srcPort, record.dstPort);
    EXPECT_EQ(record.tcpFlags, 0);
  }
  std::sort(portsByProtocol[1].begin(), portsByProtocol[1].end());
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> icmp = {{0x0303, 0x0303}, {0x0800, 0x0800}};
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> plain = {{5000, 53}};
  EXPECT_EQ(portsByProtocol[1], icmp);
  EXPECT_EQ(portsByProtocol[17], plain);
}

TEST_F(NetflowPacketsTest, TimesWrapModulo2To32LikeThe32BitFieldsButNeverGoBeforeTheBase) {
  // About 49.7 days after the base, and a flow seen one second before it: that one shows the
  // run's first second, not a time 49.7 days ahead.
  run.runStartTime = run.clock.wallSeconds() - 4294968;
  FlowTableOf<FlowKind::TCPv4> table;
  FlowValues values;
  values.protocol = 6;
  values.firstSeen = {static_cast<std::int32_t>(run.runStartTime - 1), 0};
  values.lastSeen = {static_cast<std::int32_t>(run.runStartTime + 4294968), 0};
  addFlowV4(table, ipv4("10.0.0.1"), ipv4("10.0.0.2"), values);
  EXPECT_TRUE(sendThrough<FlowKind::TCPv4>(run, exporter, std::move(table)));

  std::optional<Datagram> packet = receiver.receive();
  ASSERT_TRUE(packet);
  const ExportHeader header = headerOf(*packet);
  const std::uint32_t elapsed = header.unixSecs - static_cast<std::uint32_t>(run.runStartTime);
  EXPECT_GE(elapsed, 4294968u);
  EXPECT_EQ(header.sysUpTime, elapsed * 1000u);
  EXPECT_LT(header.sysUpTime, 100000u);  // wrapped: 4294968000 - 2^32 = 704, plus a second or two
  const std::vector<ExportedRecord> records = recordsOf(*packet);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].firstSwitched, 1000u);
  EXPECT_EQ(records[0].lastSwitched, 704u);
}

// The standard layout: its own template IDs, the counts in IN_BYTES and IN_PKTS, ICMP type and
// code in ICMP_TYPE, times in milliseconds, the direction; written out here on their own.
// The options packet, written out here byte by byte: two options templates (FlowSet ID 1), the
// sampling one scoped to the system with SAMPLING_INTERVAL 1 and SAMPLING_ALGORITHM 1, the
// interface one scoped to the capture interface's index with its IF_NAME in 32 bytes, cut where
// the name is longer, and one record of each.
TEST_F(NetflowPacketsTest, OptionsPacketCarriesSamplingAndTheInterfaceName) {
  run.settings.netflowFields = NetflowFields::Standard;
  run.settings.exportSourceId = 0x01020304;
  for (const std::string& name : {std::string("eth0"), std::string(40, 'n')}) {
    exporter.inputInterface = {7, name};
    generateOptions(run, exporter);
    std::optional<Datagram> packet = receiver.receive();
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 112u);
    EXPECT_EQ(be16(*packet, 0), 9);
    EXPECT_EQ(be16(*packet, 2), 4);  // two templates, two records
    EXPECT_EQ(be32(*packet, 16), 0x01020304u);
    const std::vector<std::uint16_t> templates = {1, 36, 262, 4, 8, 1, 4, 34, 4, 35, 1, 263, 4, 4, 2, 4, 82, 32};
    for (std::size_t i = 0; i < templates.size(); ++i) EXPECT_EQ(be16(*packet, 20 + 2 * i), templates[i]) << i;
    EXPECT_EQ(be16(*packet, 56), 262);
    EXPECT_EQ(be16(*packet, 58), 16);
    EXPECT_EQ(be32(*packet, 60), 0x01020304u);  // the system: the exporter's Source ID
    EXPECT_EQ(be32(*packet, 64), 1u);           // every packet counted
    EXPECT_EQ(packet->at(68), 1);               // deterministic
    EXPECT_EQ(be16(*packet, 72), 263);
    EXPECT_EQ(be16(*packet, 74), 40);
    EXPECT_EQ(be32(*packet, 76), 7u);
    const std::string stored(packet->begin() + 80, packet->begin() + 112);
    EXPECT_EQ(stored, name.size() > 32 ? name.substr(0, 32) : name + std::string(32 - name.size(), '\0'));
  }
}

// The standard layout's options packet leads each cycle, unless EXPORT_OPTIONS is off; the
// specified layout sends none unless it is on. Records name the capture interface's index.
TEST_F(NetflowPacketsTest, CyclesSendOptionsAsTheSettingsSayAndRecordsNameTheInterface) {
  exporter.inputInterface = {42, "eth9"};
  struct Case {
    NetflowFields fields;
    std::optional<bool> exportOptions;
    bool options;
  };
  for (const Case& c :
       {Case{NetflowFields::Standard, std::nullopt, true}, Case{NetflowFields::Standard, false, false},
        Case{NetflowFields::Specified, std::nullopt, false}, Case{NetflowFields::Specified, true, true}}) {
    run.settings.netflowFields = c.fields;
    run.settings.exportOptions = c.exportOptions;
    MergedTables tables;
    FlowTableOf<FlowKind::UDPv4> table;
    addFlowV4(table, kSrc4, kDst4, FlowValues{});
    tables.of<FlowKind::UDPv4>() = mergedOf(std::move(table));
    // Options, the IPv4 template, the data packet, the IPv6 template, and the standard layout's
    // template of other IPv6.
    const std::size_t expected = (c.options ? 4u : 3u) + (c.fields == NetflowFields::Standard ? 1u : 0u);
    EXPECT_EQ(exportPacketsOf(tables, c.fields, run.settings.exportsOptions()), expected);
    sendMergedTables(run, exporter, tables);
    const std::vector<Datagram> packets = receiver.receiveAll();
    ASSERT_EQ(packets.size(), expected);
    EXPECT_EQ(be16(packets[0], 20), c.options ? 1 : 0);
    const std::vector<ExportedRecord> records = recordsOf(packets[c.options ? 2 : 1]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].inputSnmp, c.fields == NetflowFields::Standard ? 42u : 6566u);
    EXPECT_EQ(records[0].outputSnmp, 0u);
  }
}

// A replay's analysers wait at the flow budget until the cycle being sent has given its room
// back: the sender tells of its flows as it drains each kind, not once the whole kind is sent.
TEST_F(NetflowPacketsTest, ACycleTellsOfItsFlowsGoneWhileEachKindIsDrained) {
  MergedTables tables;
  FlowTableOf<FlowKind::TCPv4> tcp;
  const std::size_t tcpFlows = 2 * kFlowsSentReportEvery + 5;
  FlowValues tcpValues;
  tcpValues.protocol = 6;
  for (std::uint32_t i = 0; i < tcpFlows; ++i) addFlowV4(tcp, kSrc4 + i, kDst4, tcpValues);
  tables.of<FlowKind::TCPv4>() = mergedOf(std::move(tcp));
  FlowTableOf<FlowKind::UDPv4> udp;
  for (std::uint32_t i = 0; i < 3; ++i) addFlowV4(udp, kSrc4 + i, kDst4, FlowValues{});
  tables.of<FlowKind::UDPv4>() = mergedOf(std::move(udp));
  std::vector<std::size_t> told;
  sendMergedTables(run, exporter, tables, [&](std::size_t flows) { told.push_back(flows); });
  EXPECT_EQ(told, (std::vector<std::size_t>{kFlowsSentReportEvery, kFlowsSentReportEvery, 5, 3}));
}

TEST_F(NetflowPacketsTest, StandardFieldsHaveTemplatesOfTheirOwnIds) {
  run.settings.netflowFields = NetflowFields::Standard;
  for (const AddressFamily family : {AddressFamily::IPv4, AddressFamily::IPv6}) {
    const bool v6 = family == AddressFamily::IPv6;
    generateFlowTemplate(run, exporter, family);
    std::optional<Datagram> packet = receiver.receive();
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 20u + 8u + 15u * 4u);
    EXPECT_EQ(be16(*packet, 20), 0);
    EXPECT_EQ(be16(*packet, 22), 68);
    EXPECT_EQ(be16(*packet, 24), v6 ? 261 : 260);
    EXPECT_EQ(be16(*packet, 26), 15);
    test::TemplateFields fields;
    for (std::size_t at = 28; at + 4 <= packet->size(); at += 4)
      fields.push_back({be16(*packet, at), be16(*packet, at + 2)});
    EXPECT_EQ(fields, test::standardTemplateFields(v6));
  }
}

TEST_F(NetflowPacketsTest, StandardRecordsCarryCountsIcmpTypeAndMillisecondTimes) {
  run.settings.netflowFields = NetflowFields::Standard;
  // The header lies five seconds after the base; the flows, in the base's next second, before it.
  run.runStartTime = run.clock.wallSeconds() - 5;
  const auto second = static_cast<std::int32_t>(run.runStartTime + 1);
  FlowTableOf<FlowKind::UDPv4> table;
  FlowValues echo;
  echo.protocol = 1;
  echo.srcPort = 0x0800;
  echo.dstPort = 0;
  echo.bytes = 84;
  echo.packets = 3;
  echo.firstSeen = {second, 250000};
  echo.lastSeen = {second, 750999};
  FlowValues udp = echo;
  udp.protocol = 17;
  udp.srcPort = 5000;
  udp.dstPort = 53;
  udp.firstSeen = {second - 7200, 0};  // before the run's first second
  addFlowV4(table, ipv4("10.0.0.1"), ipv4("10.0.0.2"), echo);
  addFlowV4(table, ipv4("10.0.0.1"), ipv4("10.0.0.4"), udp);
  EXPECT_TRUE(sendThrough<FlowKind::UDPv4>(run, exporter, std::move(table)));
  FlowTableOf<FlowKind::TCPv6> tcp;
  FlowValues web = udp;
  web.protocol = 6;
  web.tcpFlags = 0x12;
  web.firstSeen = {second, 1000};
  addFlowV6(tcp, ipv6("2001:db8::1"), ipv6("2001:db8::2"), web);
  EXPECT_TRUE(sendThrough<FlowKind::TCPv6>(run, exporter, std::move(tcp)));

  std::map<std::uint16_t, ExportedRecord> bySource;
  for (const Datagram& packet : receiver.receiveAll()) {
    const ExportHeader header = headerOf(packet);
    for (const ExportedRecord& record : recordsOf(packet)) {
      EXPECT_EQ(header.flowSetId, record.v6 ? 261 : 260);
      bySource[record.v6 ? 1 : record.srcPort] = record;
    }
  }
  ASSERT_EQ(bySource.size(), 3u);
  const ExportedRecord& icmp = bySource[0x0800];
  EXPECT_TRUE(icmp.standard);
  EXPECT_EQ(icmp.packets, 3u);
  EXPECT_EQ(icmp.bytes, 84u);
  EXPECT_EQ(icmp.icmpType, 0x0800);
  EXPECT_EQ(icmp.dstPort, 0x0800);  // as in the specified layout
  EXPECT_EQ(icmp.firstSwitched, 1250u);
  EXPECT_EQ(icmp.lastSwitched, 1750u);
  EXPECT_EQ(icmp.direction, 0);
  const ExportedRecord& plain = bySource[5000];
  EXPECT_EQ(plain.icmpType, 0);
  EXPECT_EQ(plain.dstPort, 53);
  EXPECT_EQ(plain.firstSwitched, 1000u);
  const ExportedRecord& v6 = bySource[1];
  EXPECT_TRUE(v6.v6 && v6.standard);
  EXPECT_EQ(v6.tcpFlags, 0x12);
  EXPECT_EQ(v6.firstSwitched, 1001u);
  EXPECT_EQ(v6.lastSwitched, 1750u);
  EXPECT_EQ(v6.packets, 3u);
}

// Counts past 2^32 - 1 in one cycle: one record of 8-byte counts in the standard layout; in the
// specified one, whose fields are 4 bytes, as many records of the flow's key as the counts need,
// each within its field, which add up to the flow's counts exactly. flowSent counts the records.
TEST_F(NetflowPacketsTest, CountsPastThirtyTwoBitsNeverWrapInEitherLayout) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t packets;
    std::size_t specifiedRecords;
  };
  const std::vector<Case> cases = {
      {0xFFFFFFFFu, 0xFFFFFFFFu, 1},            // the largest that fits
      {4'587'450'000u, 70'000u, 2},             // a backup stream of a minute
      {0x100000000u * 45 + 7, 45 * 2 + 1, 46},  // many records, more than one packet of them
      {3, 0x200000000u, 3},                     // packets alone
  };
  for (const NetflowFields fields : {NetflowFields::Specified, NetflowFields::Standard}) {
    for (const Case& c : cases) {
      run.settings.netflowFields = fields;
      run.ledger.flowSent.store(0);
      FlowTableOf<FlowKind::UDPv4> table;
      FlowValues values;
      values.bytes = c.bytes;
      values.packets = c.packets;
      addFlowV4(table, kSrc4, kDst4, values);
      EXPECT_TRUE(sendThrough<FlowKind::UDPv4>(run, exporter, std::move(table)));
      std::vector<ExportedRecord> records;
      for (const Datagram& packet : receiver.receiveAll()) {
        for (const ExportedRecord& record : recordsOf(packet)) records.push_back(record);
      }
      const std::size_t expected = fields == NetflowFields::Standard ? 1 : c.specifiedRecords;
      ASSERT_EQ(records.size(), expected) << c.bytes;
      std::uint64_t bytes = 0;
      std::uint64_t packets = 0;
      for (const ExportedRecord& record : records) {
        EXPECT_EQ(record.srcAddr, bytesOf(kSrc4));
        EXPECT_EQ(record.srcPort, values.srcPort);
        EXPECT_GT(record.packets, 0u);
        bytes += record.bytes;
        packets += record.packets;
      }
      EXPECT_EQ(bytes, c.bytes);
      EXPECT_EQ(packets, c.packets);
      EXPECT_EQ(run.ledger.flowSent.load(), expected);
    }
  }
}

// A record's times never lie before the run's first second, whatever the packets' clock did.
TEST(RecordTimesTest, NeverComeBeforeTheRunsFirstSecond) {
  constexpr std::int64_t kBase = 1709251199;
  // This conversion uses whole seconds. Times at or before the base are raised to 1000, and later
  // ones count from the base: 59 seconds give 59000.
  const std::vector<std::pair<std::int64_t, std::uint32_t>> cases = {
      {kBase - 3600, 1000u},                  // a capture that went back an hour
      {kBase - 1, 1000u},    {kBase, 1000u},  // the base second would read as no time
      {kBase + 1, 1000u},    {kBase + 59, 59000u},
  };
  for (const auto& [second, milliseconds] : cases) {
    EXPECT_EQ(netflow::switchedMilliseconds(kBase, static_cast<std::int32_t>(second)), milliseconds) << second - kBase;
  }
  // In milliseconds (the standard layout), also never after the header's time.
  const netflow::RecordClock clock{kBase, kBase + 60};
  // The clock pairs the base with a header time 60 seconds later, and results are held between
  // 1000 and 60000. At 999999 microseconds past the base the plain result would be 999 and is
  // raised to 1000; 60.5 seconds is lowered to 60000.
  const std::vector<std::pair<PacketTime, std::uint32_t>> precise = {
      {{static_cast<std::int32_t>(kBase - 3600), 500000}, 1000u},
      {{static_cast<std::int32_t>(kBase), 999999}, 1000u},
      {{static_cast<std::int32_t>(kBase + 1), 1999}, 1001u},
      {{static_cast<std::int32_t>(kBase + 59), 999999}, 59999u},
      {{static_cast<std::int32_t>(kBase + 60), 500000}, 60000u},
      {{static_cast<std::int32_t>(kBase + 3600), 0}, 60000u},
  };
  for (const auto& [time, milliseconds] : precise) {
    EXPECT_EQ(netflow::switchedPreciseMilliseconds(clock, time), milliseconds) << time.sec - kBase << "." << time.usec;
  }
  // Seconds from 2038 on have the top bit set; they are later, not earlier, than the base.
  EXPECT_EQ(netflow::switchedMilliseconds(std::int64_t{0x80000000} - 10, static_cast<std::int32_t>(0x80000005u)),
            15000u);
}

TEST_F(NetflowPacketsTest, TcpKindCarriesFlagsOnlyForTcp) {
  FlowTableOf<FlowKind::TCPv4> table;
  FlowValues tcp;
  tcp.protocol = 6;
  tcp.tcpFlags = 0x02;
  addFlowV4(table, ipv4("10.0.0.1"), ipv4("10.0.0.2"), tcp);
  FlowValues notTcp = tcp;
  notTcp.protocol = 17;
  notTcp.srcPort = 4000;
  addFlowV4(table, ipv4("10.0.0.1"), ipv4("10.0.0.2"), notTcp);
  EXPECT_TRUE(sendThrough<FlowKind::TCPv4>(run, exporter, std::move(table)));
  std::optional<Datagram> packet = receiver.receive();
  ASSERT_TRUE(packet);
  for (const ExportedRecord& record : recordsOf(*packet)) {
    EXPECT_EQ(record.tcpFlags, record.protocol == 6 ? 0x02 : 0x00) << int{record.protocol};
  }
}

TEST_F(NetflowPacketsTest, SequenceNumberCountsEveryPacketAndWraps) {
  exporter.destinations[0].sequenceNumber = 0xFFFFFFFEu;
  generateFlowTemplate(run, exporter, AddressFamily::IPv4);
  FlowTableOf<FlowKind::TCPv4> table = flowsOf<FlowKind::TCPv4>(25, run.runStartTime + 1);
  EXPECT_TRUE(sendThrough<FlowKind::TCPv4>(run, exporter, std::move(table)));
  generateFlowTemplate(run, exporter, AddressFamily::IPv6);

  std::vector<std::uint32_t> sequences;
  for (const Datagram& packet : receiver.receiveAll()) sequences.push_back(headerOf(packet).sequence);
  const std::vector<std::uint32_t> expected = {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u};
  EXPECT_EQ(sequences, expected);
  EXPECT_EQ(exporter.destinations[0].sequenceNumber, 2u);
}

TEST(NetflowPacketsWithoutSocketTest, FailedSendsAreLoggedPerPacketAndTheirFlowsDropped) {
  RunFixture fixture;
  ExportStage exporter;  // never opened: every send is refused
  generateFlowTemplate(fixture.run, exporter, AddressFamily::IPv4);
  generateFlowTemplate(fixture.run, exporter, AddressFamily::IPv6);
  forEachFlowKind([&](auto kind) {
    constexpr FlowKind K = decltype(kind)::value;
    EXPECT_TRUE(sendThrough<K>(fixture.run, exporter, flowsOf<K>(21, fixture.run.runStartTime + 1)))
        << FlowKindRow<K>::name;
  });

  EXPECT_EQ(fixture.run.ledger.flowSent.load(), 0u);
  EXPECT_EQ(exporter.destinations[0].sequenceNumber, 0u);
  std::vector<std::string> failures;
  for (const LogRecord& record : fixture.records()) {
    if (record.level != "ERROR") continue;
    EXPECT_EQ(record.category, "SENDER");
    failures.push_back(record.function + ": " + record.message);
  }
  const std::vector<std::string> expected = {
      "generateFlowTemplate: Template sending failed for IPv4.",
      "generateFlowTemplate: Template sending failed for IPv6.",
      "generateNetflowPacketTCP: Sending failed for TCPv4 flow.",
      "generateNetflowPacketTCP: Sending failed for TCPv4 flow.",
      "generateNetflowPacket: Sending failed for UDPv4 flow.",
      "generateNetflowPacket: Sending failed for UDPv4 flow.",
      "generateNetflowPacketTCPv6: Sending failed for TCPv6 flow.",
      "generateNetflowPacketTCPv6: Sending failed for TCPv6 flow.",
      "generateNetflowPacketV6: Sending failed for UDPv6 flow.",
      "generateNetflowPacketV6: Sending failed for UDPv6 flow.",
  };
  EXPECT_EQ(failures, expected);
}

}  // namespace
}  // namespace qvt
