// Frames cut at every byte: nothing is read past the captured length, and a frame is aggregated
// exactly when every byte its rules read was captured.
#include <gtest/gtest.h>

#include <string>

#include "fenced_packets.hpp"
#include "flow/packet_analysis.hpp"
#include "flow_text.hpp"
#include "frame_builder.hpp"

namespace qvt {
namespace {

using test::Bytes;
using test::join;
namespace ether = test::ether;

// The three ends are byte counts from the start of the frame and must not decrease. A capture of
// exactly that many bytes is enough to pass the stage.
struct CutCase {
  std::string name;
  Bytes frame;
  std::size_t linkEnd;       // bytes up to and including the EtherType that decides
  std::size_t ipEnd;         // ... and the fixed IP header
  std::size_t aggregateEnd;  // ... and everything the aggregator reads
  // Also the fate expected of any cut that keeps at least aggregateEnd bytes.
  PacketFate wholeFate;      // what the whole frame becomes
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

std::vector<CutCase> cutCases() {
  test::Ipv4Fields tcpV4;
  test::Ipv4Fields withOptions;
  // Seven words are 28 bytes. The fixed header ends at 18 + 20 = 38, but the transport starts at
  // 18 + 28 = 46, and the 14 bytes up to the TCP flags make 60.
  withOptions.headerWords = 7;
  test::Ipv4Fields udpV4;
  udpV4.protocol = 17;
  test::Ipv4Fields icmpV4;
  // Four bytes past the IP header are required, 34 + 4 = 38, as for the ports of UDP.
  icmpV4.protocol = 1;
  test::Ipv4Fields gre;
  // No ports are read for GRE, so the fixed header is enough and both ends are 34. The same holds
  // for the later fragment below.
  gre.protocol = 47;
  test::Ipv4Fields laterFragment;
  laterFragment.flagsAndOffset = 100;
  test::Ipv6Fields tcpV6;
  test::Ipv6Fields udpV6;
  udpV6.nextHeader = 17;
  test::Ipv6Fields hopByHop;
  // The next-header value in the fixed header settles the outcome, so from byte 54 on no cut
  // changes it and TransportCut cannot occur.
  hopByHop.nextHeader = 0;

  // The whole header is 20 bytes, but only the first 14 are needed, up to and including the flags.
  // TcpV4 therefore ends at 34 + 14 = 48 and TaggedTcpV6 at 58 + 14 = 72.
  const Bytes tcpHeader = test::tcp(1000, 2000, test::tcpflag::kSyn | test::tcpflag::kAck);
  return {
      {"TcpV4", join({test::ethernet(ether::kIPv4), test::ipv4(tcpV4), tcpHeader, test::payload(10)}), 14, 34, 48,
       PacketFate::Aggregated},
      {"TaggedTcpV4WithOptions",
       join({test::ethernet(ether::kVlan), test::vlanTag(ether::kIPv4), test::ipv4(withOptions), tcpHeader}), 18, 38,
       60, PacketFate::Aggregated},
      {"TaggedUdpV4",
       join({test::ethernet(ether::kVlan), test::vlanTag(ether::kIPv4), test::ipv4(udpV4), test::udp(53, 53)}), 18, 38,
       42, PacketFate::Aggregated},
      {"IcmpV4", join({test::ethernet(ether::kIPv4), test::ipv4(icmpV4), test::icmp(0, 0, 0xABCD)}), 14, 34, 38,
       PacketFate::Aggregated},
      {"GreV4", join({test::ethernet(ether::kIPv4), test::ipv4(gre), test::payload(8)}), 14, 34, 34,
       PacketFate::Aggregated},
      {"LaterTcpFragment", join({test::ethernet(ether::kIPv4), test::ipv4(laterFragment), test::payload(16)}), 14, 34,
       34, PacketFate::Aggregated},
      {"TaggedTcpV6", join({test::ethernet(ether::kVlan), test::vlanTag(ether::kIPv6), test::ipv6(tcpV6), tcpHeader}),
       18, 58, 72, PacketFate::Aggregated},
      {"UdpV6", join({test::ethernet(ether::kIPv6), test::ipv6(udpV6), test::udp(1, 2)}), 14, 54, 58,
       PacketFate::Aggregated},
      {"HopByHopV6", join({test::ethernet(ether::kIPv6), test::ipv6(hopByHop), test::payload(8), tcpHeader}), 14, 54,
       54, PacketFate::NextHeaderNotAggregated},
  };
}

class FrameCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(FrameCut, IsReadOnlyWithinItsCapturedBytes) {
  const CutCase& c = GetParam();
  // The flow the whole frame makes; a cut frame that is aggregated must make the same.
  std::vector<std::string> wholeLines;
  {
    test::FencedPackets whole;
    whole.add(c.frame);
    BatchFlowTables tables;
    BatchCounts counts;
    // ASSERT stops the case here: if the whole frame is already misjudged, its lines are no
    // measure for the cuts.
    ASSERT_EQ(analysePacket(*whole.linkAll(), tables, counts, AggregationGate::Open).fate, c.wholeFate);
    wholeLines = test::flowLines(tables);
  }

  // Runs from nothing captured up to and including the full length, so the uncut frame is checked
  // too.
  for (std::size_t captured = 0; captured <= c.frame.size(); ++captured) {
    SCOPED_TRACE("captured " + std::to_string(captured) + " of " + std::to_string(c.frame.size()));
    test::FencedPackets packets;
    packets.add(c.frame, captured);
    BatchFlowTables tables;
    BatchCounts counts;
    const PacketVerdict verdict = analysePacket(*packets.linkAll(), tables, counts, AggregationGate::Open);

    // The first end not reached decides, so the order of the tests matters. For TcpV4, 13 bytes
    // give LinkHeaderCut, 14 to 33 IpHeaderCut, 34 to 47 TransportCut, and 48 or more Aggregated.
    PacketFate expected = c.wholeFate;
    if (captured < c.linkEnd) {
      expected = PacketFate::LinkHeaderCut;
    } else if (captured < c.ipEnd) {
      expected = PacketFate::IpHeaderCut;
    } else if (captured < c.aggregateEnd) {
      expected = PacketFate::TransportCut;
    }
    EXPECT_EQ(verdict.fate, expected);
    EXPECT_EQ(counts.packets, 1u);
    // The EtherType is enough to count a packet as IP, so frames cut in the IP or transport header
    // still add to ipPackets and bytes.
    const bool ip = captured >= c.linkEnd;
    EXPECT_EQ(counts.ipPackets, ip ? 1u : 0u);
    // Bytes are wire bytes, whatever was captured.
    EXPECT_EQ(counts.bytes, ip ? c.frame.size() : 0u);
    if (expected == PacketFate::Aggregated) {
      // The lines include the byte count, so this also shows that an aggregated cut frame is
      // recorded with its full wire length.
      EXPECT_EQ(test::flowLines(tables), wholeLines);
    } else {
      EXPECT_TRUE(test::flowLines(tables).empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CutAtEveryByte, FrameCut, ::testing::ValuesIn(cutCases()),
                         [](const ::testing::TestParamInfo<CutCase>& c) { return c.param.name; });

}  // namespace
}  // namespace qvt
