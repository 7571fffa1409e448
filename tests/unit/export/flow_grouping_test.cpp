/*
 * Checks how flow tables handed over separately become one table with a single record per key.
 * Most tests fill a vector of tables with addFlowV4 or flowsOf, move it into mergeFlowTables and
 * inspect the merged result: counts add up, TCP flags are combined, and the time span widens to
 * cover each table's packets. The MergedFlowTableTest cases call merge directly, one record at a
 * time, to exercise key lookup, iteration order and release.
 */
#include "flow/flow_grouping.hpp"

#include <gtest/gtest.h>

#include "export_test_support.hpp"

namespace qvt {
namespace {

using namespace test;

TEST(FlowGroupingTest, MergesOneKeyFromSeveralTablesIntoOneRecord) {
  // Handed over in an order that is not time order: the middle table holds the earliest packet.
  FlowValues first;
  first.protocol = 6;
  first.tos = 0x10;
  first.bytes = 100;
  first.packets = 2;
  first.firstSeen = {1000, 500};
  first.lastSeen = {1005, 0};
  first.tcpFlags = 0x02;
  // Copying keeps the ports and protocol, so with the same addresses all three flows share one
  // key.
  FlowValues second = first;
  second.tos = 0x20;  // the earliest first packet's
  second.bytes = 0xFFFFFFF0u;
  second.packets = 0xFFFFFFFFu;
  second.firstSeen = {1000, 100};
  // Earlier than the first table's 1005, so a merge that simply took over the newer table's time
  // would move lastSeen back.
  second.lastSeen = {1003, 0};
  second.tcpFlags = 0x10;
  FlowValues third = first;
  third.bytes = 40;
  third.packets = 3;
  third.firstSeen = {1004, 0};
  third.lastSeen = {1005, 7};
  third.tcpFlags = 0x01;

  std::vector<FlowTableOf<FlowKind::TCPv4>> slots(3);
  addFlowV4(slots[0], ipv4("10.0.0.1"), ipv4("10.0.0.2"), first);
  addFlowV4(slots[1], ipv4("10.0.0.1"), ipv4("10.0.0.2"), second);
  addFlowV4(slots[2], ipv4("10.0.0.1"), ipv4("10.0.0.2"), third);
  MergedTableOf<FlowKind::TCPv4> merged;
  mergeFlowTables(std::move(slots), merged);

  ASSERT_EQ(merged.size(), 1u);
  const auto& [key, record] = *merged.begin();
  EXPECT_EQ(record.bytes, 0x10000007Cu);    // 100 + (2^32 - 16) + 40, without a wrap
  EXPECT_EQ(record.packets, 0x100000004u);  // 2 + (2^32 - 1) + 3
  // The flags are ORed: 0x02 | 0x10 | 0x01 = 0x13.
  EXPECT_EQ(record.tcpFlags, 0x13);
  EXPECT_EQ(record.firstSeen, (PacketTime{1000, 100}));
  // Two tables end in second 1005, so the microseconds decide: 7 beats 0.
  EXPECT_EQ(record.lastSeen, (PacketTime{1005, 7}));
  EXPECT_EQ(record.tos, 0x20);
  EXPECT_EQ(key, makeFlowKeyV4(ipv4("10.0.0.1"), first.srcPort, ipv4("10.0.0.2"), first.dstPort, 6));
}

TEST(FlowGroupingTest, KeepsDistinctKeysApartAcrossTables) {
  std::vector<FlowTableOf<FlowKind::UDPv4>> slots;
  slots.push_back(flowsOf<FlowKind::UDPv4>(30, 100));
  slots.emplace_back();                                // a batch without flows of the kind
  slots.push_back(flowsOf<FlowKind::UDPv4>(50, 200));  // the first 30 repeat those of the first table
  MergedTableOf<FlowKind::UDPv4> merged;
  mergeFlowTables(std::move(slots), merged);

  ASSERT_EQ(merged.size(), 50u);
  std::size_t repeated = 0;
  for (const auto& [key, record] : merged) {
    // flowsOf gives flow i the source port 1024 + i, so the port yields the index without relying
    // on iteration order.
    const std::size_t i = key.srcPort - 1024u;
    const bool inBoth = i < 30;
    if (inBoth) ++repeated;
    // Flow i brings 80 + i bytes from each table that holds it: flow 5 totals 2 * 85 = 170, flow
    // 40 stays at 120.
    EXPECT_EQ(record.bytes, (inBoth ? 2 : 1) * (80 + i)) << i;
    EXPECT_EQ(record.firstSeen.sec, inBoth ? 100 : 200);
    // The UDPv4 pattern ends two seconds after its start, so the second table's 202 beats the
    // first's 102 in shared flows too.
    EXPECT_EQ(record.lastSeen.sec, 202);
  }
  EXPECT_EQ(repeated, 30u);
}

// The two keys differ in the protocol number alone, 17 against 1; a key without it would fold them
// into one.
TEST(FlowGroupingTest, SameAddressesAndPortsOfTwoProtocolsStayTwoFlows) {
  std::vector<FlowTableOf<FlowKind::UDPv4>> slots(2);
  FlowValues udp;
  udp.srcPort = 0x0800;
  udp.dstPort = 0;
  FlowValues icmp = udp;
  icmp.protocol = 1;
  addFlowV4(slots[0], ipv4("10.0.0.1"), ipv4("10.0.0.2"), udp);
  addFlowV4(slots[1], ipv4("10.0.0.1"), ipv4("10.0.0.2"), icmp);
  MergedTableOf<FlowKind::UDPv4> merged;
  mergeFlowTables(std::move(slots), merged);
  EXPECT_EQ(merged.size(), 2u);
}

TEST(FlowGroupingTest, MergesIpv6KindsByFullAddresses) {
  std::vector<FlowTableOf<FlowKind::TCPv6>> tcp;
  tcp.push_back(flowsOf<FlowKind::TCPv6>(5, 10));
  tcp.push_back(flowsOf<FlowKind::TCPv6>(5, 20));
  MergedTableOf<FlowKind::TCPv6> mergedTcp;
  mergeFlowTables(std::move(tcp), mergedTcp);
  ASSERT_EQ(mergedTcp.size(), 5u);
  for (const auto& [key, record] : mergedTcp) {
    EXPECT_EQ(record.firstSeen.sec, 10);
    // The TCPv6 pattern lasts three seconds, so the spans 10 to 13 and 20 to 23 join into 10 to
    // 23.
    EXPECT_EQ(record.lastSeen.sec, 23);
    EXPECT_EQ(record.tcpFlags, 0x12);
  }

  std::vector<FlowTableOf<FlowKind::UDPv6>> udp;
  udp.push_back(flowsOf<FlowKind::UDPv6>(3, 10));
  udp.push_back(flowsOf<FlowKind::UDPv6>(4, 10));
  MergedTableOf<FlowKind::UDPv6> mergedUdp;
  mergeFlowTables(std::move(udp), mergedUdp);
  // Three of the four keys occur in both tables, hence 4 and not 7.
  EXPECT_EQ(mergedUdp.size(), 4u);
}

TEST(FlowGroupingTest, NothingHandedOverGivesAnEmptyTable) {
  MergedTableOf<FlowKind::TCPv4> merged;
  mergeFlowTables(std::vector<FlowTableOf<FlowKind::TCPv4>>{}, merged);
  EXPECT_TRUE(merged.empty());
  std::vector<FlowTableOf<FlowKind::TCPv4>> empties(3);
  // The same merged table is used again, now with slots that exist but hold no flows.
  mergeFlowTables(std::move(empties), merged);
  EXPECT_TRUE(merged.empty());
}

TEST(MergedFlowTableTest, FindsEveryKeyAsTheIndexGrowsAndKeepsFirstSeenOrder) {
  // Far more keys than the index starts with, each merged twice, into one partition's table.
  MergedFlowTable<FlowKeyV4, UdpFlowRecord> merged;
  std::vector<FlowKeyV4> keys;
  for (std::uint32_t i = 0; i < 50000; ++i) {
    // The port alone keeps the keys distinct, since 50000 is below 65536 and the cast loses
    // nothing.
    keys.push_back(makeFlowKeyV4(i * 2654435761u, static_cast<std::uint16_t>(i), 0x01020304u, 53, 17));
  }
  // The second round must find each key again after the index has grown, adding to its record
  // without a new entry or a change of order.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      UdpFlowRecord record;
      record.bytes = static_cast<std::uint32_t>(i);
      record.packets = 1;
      merged.merge(keys[i], record);
    }
  }
  ASSERT_EQ(merged.size(), keys.size());
  std::size_t position = 0;
  for (const auto& [key, record] : merged) {
    EXPECT_EQ(key, keys[position]);
    // Both rounds add the key's index as bytes, so the key at position 3 holds 3 + 3 = 6.
    EXPECT_EQ(record.bytes, 2 * position);
    EXPECT_EQ(record.packets, 2u);
    ++position;
  }
  for (const FlowKeyV4& key : keys) ASSERT_NE(merged.find(key), nullptr);
  // Each stored key has destination port 53, so this one cannot be present.
  EXPECT_EQ(merged.find(makeFlowKeyV4(7, 7, 7, 7, 7)), nullptr);

  merged.release();
  EXPECT_TRUE(merged.empty());
  // A lookup after release must still work and report the key as absent.
  EXPECT_EQ(merged.find(keys[0]), nullptr);
}

TEST(MergedFlowTableTest, KeysThatDifferOnlyInOneByteStayApart) {
  MergedTableOf<FlowKind::TCPv6> merged;
  TcpFlowRecord record;
  record.packets = 1;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    std::array<std::uint8_t, 16> src{};
    src[byte] = 1;
    const std::array<std::uint8_t, 16> dst{};
    merged.merge(makeFlowKeyV6(src.data(), 1, dst.data(), 2, 6), record);
    // The same address pair reversed: a match that ignored direction would leave 16 entries
    // instead of 16 * 2 = 32.
    merged.merge(makeFlowKeyV6(dst.data(), 1, src.data(), 2, 6), record);
  }
  EXPECT_EQ(merged.size(), 32u);
}

}  // namespace
}  // namespace qvt
