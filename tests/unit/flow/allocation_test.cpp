// The hot path allocates nothing per packet: a table grows now and then, a packet never allocates.
#include <gtest/gtest.h>

#include <atomic>

#include "allocation_hooks.hpp"
#include "fenced_packets.hpp"
#include "flow/packet_analysis.hpp"
#include "frame_builder.hpp"

namespace qvt {
namespace {

using test::Bytes;
using test::join;
namespace ether = test::ether;

// `count` packets over `flows` flows of all four kinds.
void addMix(test::FencedPackets& packets, std::size_t count, std::uint16_t flows) {
  const Bytes frames[] = {
      join({test::ethernet(ether::kIPv4), test::ipv4({}), test::tcp(0, 80, test::tcpflag::kAck)}),
      join({test::ethernet(ether::kVlan), test::vlanTag(ether::kIPv4), test::ipv4({.protocol = 17}), test::udp(0, 53)}),
      join({test::ethernet(ether::kIPv6), test::ipv6({}), test::tcp(0, 443, test::tcpflag::kAck)}),
      join({test::ethernet(ether::kIPv6), test::ipv6({.nextHeader = 17}), test::udp(0, 123)}),
  };
  for (std::size_t i = 0; i < count; ++i) {
    Bytes frame = frames[i % 4];
    // The source port sits at the same place after every fixed header above but the tagged one.
    const std::size_t portAt = i % 4 == 0 ? 34 : i % 4 == 1 ? 38 : 54;
    const auto port = static_cast<std::uint16_t>(1000 + (i / 4) % flows);
    frame[portAt] = static_cast<std::uint8_t>(port >> 8);
    frame[portAt + 1] = static_cast<std::uint8_t>(port & 0xFF);
    packets.add(frame);
  }
}

std::uint64_t allocationsWhileAnalysing(const CapturedPacket* first, BatchFlowTables& tables) {
  const std::atomic<bool> stop{false};
  const std::uint64_t before = test::allocationCount.load();
  analysePackets(first, tables, stop);
  return test::allocationCount.load() - before;
}

TEST(Allocation, PacketsOfKnownFlowsAllocateNothing) {
  test::FencedPackets small;
  addMix(small, 400, 50);
  test::FencedPackets large;
  addMix(large, 40000, 50);
  BatchFlowTables smallTables;
  BatchFlowTables largeTables;
  // A hundred times the packets over the same flows: not one allocation more.
  EXPECT_EQ(allocationsWhileAnalysing(large.linkAll(), largeTables),
            allocationsWhileAnalysing(small.linkAll(), smallTables));
}

TEST(Allocation, WarmedUpAnalyserAllocatesNothingWhileAnalysing) {
  test::FencedPackets packets;
  addMix(packets, 20000, 2000);
  TableSizer sizer;
  {
    BatchFlowTables first;
    sizer.reserve(first, packets.size());
    allocationsWhileAnalysing(packets.linkAll(), first);
    sizer.learn(first);
  }
  BatchFlowTables next;
  sizer.reserve(next, packets.size());
  EXPECT_EQ(allocationsWhileAnalysing(packets.linkAll(), next), 0u);
}

TEST(Allocation, NewFlowsAllocateOnlyWhenATableGrows) {
  test::FencedPackets packets;
  addMix(packets, 40000, 10000);
  BatchFlowTables tables;
  // 40 000 new flows in four tables: a table allocates when it doubles, never per flow.
  EXPECT_LT(allocationsWhileAnalysing(packets.linkAll(), tables), 40000u / 200);
  EXPECT_EQ(tables.flows(), 40000u);
}

}  // namespace
}  // namespace qvt
