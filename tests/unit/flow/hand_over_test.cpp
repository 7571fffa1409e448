// The hand-over store: tables in hand-over order, none lost, merged as they arrive, and the merge
// of a flow whose packets fell into several batches.
#include "flow/hand_over.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "fenced_packets.hpp"
#include "flow/packet_analysis.hpp"
#include "flow_text.hpp"
#include "frame_builder.hpp"

namespace qvt {
namespace {

using test::join;
namespace ether = test::ether;

// Four tables, each holding one flow whose source port is `tag`, so that order can be checked.
BatchFlowTables taggedTables(std::uint16_t tag) {
  BatchFlowTables tables;
  tables.tcpV4[makeFlowKeyV4(1, tag, 2, 0, 6)].srcPort = tag;
  tables.udpV4[makeFlowKeyV4(1, tag, 2, 0, 17)].srcPort = tag;
  const std::uint8_t address[16] = {};
  tables.tcpV6[makeFlowKeyV6(address, tag, address, 0, 6)].srcPort = tag;
  tables.udpV6[makeFlowKeyV6(address, tag, address, 0, 17)].srcPort = tag;
  return tables;
}

template <typename Table>
std::vector<std::uint16_t> tags(const std::vector<Table>& tables) {
  std::vector<std::uint16_t> out;
  for (const Table& table : tables) out.push_back(table.empty() ? 0 : table.begin()->second.srcPort);
  return out;
}

TEST(HandOver, KeepsEveryTablePastAHundredInHandOverOrder) {
  HashMapGrouperSender grouper;
  std::vector<std::uint16_t> expected;
  for (std::uint16_t tag = 1; tag <= 250; ++tag) {
    grouper.handOverTables(taggedTables(tag));
    expected.push_back(tag);
  }
  EXPECT_EQ(tags(grouper.takeTableSlotsTCPv4()), expected);
  EXPECT_EQ(tags(grouper.takeTableSlotsUDPv4()), expected);
  EXPECT_EQ(tags(grouper.takeTableSlotsTCPv6()), expected);
  EXPECT_EQ(tags(grouper.takeTableSlotsUDPv6()), expected);
}

TEST(HandOver, TakesNothingWhenNothingWasHandedOver) {
  HashMapGrouperSender grouper;
  EXPECT_TRUE(grouper.takeTableSlotsTCPv4().empty());
  grouper.handOverTables(taggedTables(1));
  EXPECT_EQ(grouper.takeTableSlotsUDPv6().size(), 1u);
  EXPECT_TRUE(grouper.takeTableSlotsUDPv6().empty());
  // The other kinds still hold theirs.
  EXPECT_EQ(grouper.takeTableSlotsTCPv4().size(), 1u);
}

TEST(HandOver, StartsAfreshAfterATake) {
  HashMapGrouperSender grouper;
  grouper.handOverTables(taggedTables(1));
  grouper.handOverTables(taggedTables(2));
  EXPECT_EQ(tags(grouper.takeTableSlotsTCPv4()), (std::vector<std::uint16_t>{1, 2}));
  grouper.handOverTables(taggedTables(3));
  EXPECT_EQ(tags(grouper.takeTableSlotsTCPv4()), (std::vector<std::uint16_t>{3}));
  EXPECT_EQ(tags(grouper.takeTableSlotsTCPv6()), (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(HandOver, EmptyBatchHandsOverFourEmptyTables) {
  HashMapGrouperSender grouper;
  BatchFlowTables tables;
  const std::atomic<bool> stop{false};
  const BatchCounts counts = analysePackets(nullptr, tables, stop);
  grouper.handOverTables(std::move(tables));
  grouper.addCounts(counts.packets, counts.ipPackets, counts.bytes);
  const auto tcpV4 = grouper.takeTableSlotsTCPv4();
  const auto udpV4 = grouper.takeTableSlotsUDPv4();
  const auto tcpV6 = grouper.takeTableSlotsTCPv6();
  const auto udpV6 = grouper.takeTableSlotsUDPv6();
  ASSERT_EQ(tcpV4.size(), 1u);
  ASSERT_EQ(udpV4.size(), 1u);
  ASSERT_EQ(tcpV6.size(), 1u);
  ASSERT_EQ(udpV6.size(), 1u);
  EXPECT_TRUE(tcpV4[0].empty() && udpV4[0].empty() && tcpV6[0].empty() && udpV6[0].empty());
  grouper.withStatsLocked([](PacketCounts& totals) {
    EXPECT_EQ(totals.totc, 0u);
    EXPECT_EQ(totals.ipc, 0u);
    EXPECT_EQ(totals.totalBytes, 0u);
  });
}

TEST(HandOver, AddsCountsUntilTheSenderResetsThem) {
  HashMapGrouperSender grouper;
  grouper.addCounts(10, 8, 1000);
  grouper.addCounts(5, 5, 500);
  grouper.withStatsLocked([](PacketCounts& totals) {
    EXPECT_EQ(totals.totc, 15u);
    EXPECT_EQ(totals.ipc, 13u);
    EXPECT_EQ(totals.totalBytes, 1500u);
    totals = PacketCounts{};
  });
  grouper.addCounts(1, 0, 0);
  grouper.withStatsLocked([](PacketCounts& totals) { EXPECT_EQ(totals.totc, 1u); });
}

TEST(HandOver, MergesAFlowSplitOverBatchesHandedOverOutOfTimeOrder) {
  test::Ipv4Fields ip;
  const auto frame = [&](std::uint8_t flags) {
    return join({test::ethernet(ether::kIPv4), test::ipv4(ip), test::tcp(40000, 443, flags)});
  };
  test::FencedPackets packets;
  // The later batch finishes first.
  packets.add(frame(test::tcpflag::kAck), std::nullopt, std::nullopt, 20, 5);
  packets.add(frame(test::tcpflag::kFin | test::tcpflag::kAck), std::nullopt, std::nullopt, 30, 0);
  packets.add(frame(test::tcpflag::kSyn), std::nullopt, std::nullopt, 10, 7);
  packets.add(frame(test::tcpflag::kAck | test::tcpflag::kPsh), std::nullopt, 1000, 15, 0);

  HashMapGrouperSender grouper;
  const std::atomic<bool> stop{false};
  for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, 4}}) {
    BatchFlowTables tables;
    analysePackets(packets.link(begin, end), tables, stop);
    grouper.handOverTables(std::move(tables));
  }
  EXPECT_EQ(test::flowLines(test::takeAndMerge(grouper)),
            std::vector<std::string>{"TCPv4 10.0.0.1:40000 > 10.0.0.2:443 proto 6 tos 0 | packets 4 bytes 1162 "
                                     "first 10.000007 last 30.000000 flags 0x1b"});
}

// Merging as tables arrive gives what one merge at the take gives: first-seen order, the first
// table's record kept for a key seen again, and nothing of a later take.
TEST(HandOver, MergedTakeFollowsHandOverOrderWhereverTheMergesFell) {
  std::vector<std::uint16_t> firstOrder;
  for (const std::vector<int>& mergeAfter : {std::vector<int>{}, {1}, {2, 4}, {1, 2, 3, 4, 5}}) {
    HashMapGrouperSender grouper;
    for (std::uint16_t tag = 1; tag <= 5; ++tag) {
      BatchFlowTables tables = taggedTables(tag);
      // Every table also holds the one flow they share, marked with its tos.
      UdpFlowRecord& shared = tables.udpV4[makeFlowKeyV4(9, 9, 9, 9, 17)];
      shared.tos = static_cast<std::uint8_t>(tag);
      shared.packets = 1;
      grouper.handOverTables(std::move(tables));
      if (std::find(mergeAfter.begin(), mergeAfter.end(), tag) != mergeAfter.end()) grouper.mergeHandedOver();
    }
    const UdpV4MergedTable udp = grouper.takeMergedUDPv4();
    std::vector<std::uint16_t> order;
    for (const auto& [key, record] : udp) order.push_back(record.srcPort);
    // The first table's two keys, in its own order, then one new key per table.
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(std::vector<std::uint16_t>(order.begin() + 2, order.end()), (std::vector<std::uint16_t>{2, 3, 4, 5}));
    if (firstOrder.empty()) firstOrder = order;
    EXPECT_EQ(order, firstOrder) << mergeAfter.size();
    const UdpFlowRecord* shared = udp.find(makeFlowKeyV4(9, 9, 9, 9, 17));
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->tos, 1u);
    EXPECT_EQ(shared->packets, 5u);
    EXPECT_EQ(grouper.takeMergedTCPv6().size(), 5u);
    EXPECT_TRUE(grouper.takeMergedUDPv4().empty());
  }
}

}  // namespace
}  // namespace qvt
