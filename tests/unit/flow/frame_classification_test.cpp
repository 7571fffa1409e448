// One crafted frame at a time: which table it reaches under which key, or that it is only counted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fenced_packets.hpp"
#include "flow/packet_analysis.hpp"
#include "flow_text.hpp"
#include "frame_builder.hpp"

namespace qvt {
namespace {

using test::Bytes;
using test::ethernet;
using test::icmp;
using test::ipv4;
using test::Ipv4Fields;
using test::ipv6;
using test::Ipv6Fields;
using test::join;
using test::payload;
using test::tcp;
using test::udp;
using test::v4;
using test::v6;
using test::vlanTag;
namespace ether = test::ether;
namespace tcpflag = test::tcpflag;

// A frame with everything expected of it: the verdict, whether it counts as IP, and the flow line
// it leaves behind.
struct FrameCase {
  std::string name;
  Bytes frame;
  PacketFate fate;
  // Separate from fate because a frame can count as IP and still make no flow, as with a header
  // length that is too short.
  bool countedAsIp;
  // The one flow the frame makes ("identity | counts" without the counts), empty when none.
  std::string flow;
  std::string tcpFlags;  // "0x12" for the TCP kinds
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

// The defaults with another protocol. The transport bytes do not follow from it, so each case must
// join a matching piece itself.
Ipv4Fields v4With(std::uint8_t protocol) {
  Ipv4Fields f;
  f.protocol = protocol;
  return f;
}

Ipv6Fields v6With(std::uint8_t nextHeader) {
  Ipv6Fields f;
  f.nextHeader = nextHeader;
  return f;
}

// Builds the list that the suite runs through. Each expected flow is written out by hand rather
// than derived from the fields, so an error in the builders or the parser cannot hide in both.
std::vector<FrameCase> frameCases() {
  std::vector<FrameCase> cases;
  const Bytes synPayload = payload(6);

  Ipv4Fields tcpV4 = v4With(6);
  // 0xB8 is 184, the tos expected in the flow text.
  tcpV4.tos = 0xB8;
  cases.push_back({"UntaggedTcpV4", join({ethernet(ether::kIPv4), ipv4(tcpV4), tcp(40000, 80, tcpflag::kSyn)}),
                   PacketFate::Aggregated, true, "TCPv4 10.0.0.1:40000 > 10.0.0.2:80 proto 6 tos 184", "0x02"});
  // The same addresses, ports and tos as the untagged case must give the same identity text; the
  // tag only moves the IP header from offset 14 to 18.
  cases.push_back({"TaggedTcpV4",
                   join({ethernet(ether::kVlan), vlanTag(ether::kIPv4), ipv4(tcpV4),
                         tcp(40000, 80, tcpflag::kSyn | tcpflag::kAck)}),
                   PacketFate::Aggregated, true, "TCPv4 10.0.0.1:40000 > 10.0.0.2:80 proto 6 tos 184", "0x12"});
  cases.push_back({"UntaggedUdpV4", join({ethernet(ether::kIPv4), ipv4(v4With(17)), udp(5353, 53), payload(20)}),
                   PacketFate::Aggregated, true, "UDPv4 10.0.0.1:5353 > 10.0.0.2:53 proto 17 tos 0", ""});
  // An unusual TCI in place of the default 100, which must leave no trace in the flow.
  cases.push_back({"TaggedUdpV4",
                   join({ethernet(ether::kVlan), vlanTag(ether::kIPv4, 0xF00D), ipv4(v4With(17)), udp(123, 123)}),
                   PacketFate::Aggregated, true, "UDPv4 10.0.0.1:123 > 10.0.0.2:123 proto 17 tos 0", ""});

  Ipv6Fields tcpV6 = v6With(6);
  // 0xA5 is 165 in the expected tos. Reading just one of the two header bytes would give 160 or 5,
  // so both halves must be put together.
  tcpV6.trafficClass = 0xA5;  // split over the first two header bytes
  cases.push_back({"UntaggedTcpV6", join({ethernet(ether::kIPv6), ipv6(tcpV6), tcp(443, 50000, tcpflag::kAck)}),
                   PacketFate::Aggregated, true,
                   "TCPv6 2001:db8:0:0:0:0:0:1:443 > 2001:db8:0:0:0:0:0:2:50000 proto 6 tos 165", "0x10"});
  cases.push_back({"TaggedTcpV6",
                   join({ethernet(ether::kVlan), vlanTag(ether::kIPv6), ipv6(tcpV6), tcp(443, 50000, tcpflag::kFin)}),
                   PacketFate::Aggregated, true,
                   "TCPv6 2001:db8:0:0:0:0:0:1:443 > 2001:db8:0:0:0:0:0:2:50000 proto 6 tos 165", "0x01"});
  cases.push_back({"UntaggedUdpV6", join({ethernet(ether::kIPv6), ipv6(v6With(17)), udp(546, 547), payload(30)}),
                   PacketFate::Aggregated, true,
                   "UDPv6 2001:db8:0:0:0:0:0:1:546 > 2001:db8:0:0:0:0:0:2:547 proto 17 tos 0", ""});
  cases.push_back({"TaggedUdpV6", join({ethernet(ether::kVlan), vlanTag(ether::kIPv6), ipv6(v6With(17)), udp(1, 2)}),
                   PacketFate::Aggregated, true, "UDPv6 2001:db8:0:0:0:0:0:1:1 > 2001:db8:0:0:0:0:0:2:2 proto 17 tos 0",
                   ""});

  // Header length: the ports follow the options; below 20 bytes nothing is aggregated.
  Ipv4Fields options = v4With(6);
  // Six words are 24 bytes, so the ports start at 14 + 24 = 38. Reading them at 34 would yield
  // option bytes.
  options.headerWords = 6;
  cases.push_back({"TcpV4AfterOneOptionWord",
                   join({ethernet(ether::kIPv4), ipv4(options), tcp(1111, 22, tcpflag::kPsh)}), PacketFate::Aggregated,
                   true, "TCPv4 10.0.0.1:1111 > 10.0.0.2:22 proto 6 tos 0", "0x08"});
  // Fifteen is the largest value the four-bit field can hold: a 60-byte header, with the ports at
  // offset 74.
  options.headerWords = 15;
  options.protocol = 17;
  cases.push_back({"UdpV4AfterLongestOptions", join({ethernet(ether::kIPv4), ipv4(options), udp(7, 9)}),
                   PacketFate::Aggregated, true, "UDPv4 10.0.0.1:7 > 10.0.0.2:9 proto 17 tos 0", ""});
  // Lengths of 0 and 16 bytes, both below the fixed 20. The EtherType already says IPv4, so the
  // packet and its bytes are still counted as IP while no flow is made.
  for (const std::uint8_t words : std::vector<std::uint8_t>{0, 4}) {
    Ipv4Fields shortHeader = v4With(6);
    shortHeader.headerWords = words;
    cases.push_back({"HeaderLength" + std::to_string(words * 4u) + "IsCountedOnly",
                     join({ethernet(ether::kIPv4), ipv4(shortHeader), tcp(1, 2, tcpflag::kSyn)}),
                     PacketFate::HeaderLengthBelowMinimum, true, "", ""});
  }
  // The version field is not looked at: the EtherType decides.
  Ipv4Fields version6 = v4With(17);
  // The first header byte becomes 0x65, yet the frame must go to the IPv4 table.
  version6.version = 6;
  cases.push_back({"IPv4EtherTypeDecidesOverVersion", join({ethernet(ether::kIPv4), ipv4(version6), udp(10, 20)}),
                   PacketFate::Aggregated, true, "UDPv4 10.0.0.1:10 > 10.0.0.2:20 proto 17 tos 0", ""});

  // ICMP is keyed by type and code; its checksum is no port.
  cases.push_back({"IcmpEchoRequestByTypeAndCode", join({ethernet(ether::kIPv4), ipv4(v4With(1)), icmp(8, 0, 0xF7FF)}),
                   PacketFate::Aggregated, true, "UDPv4 10.0.0.1:2048 > 10.0.0.2:0 proto 1 tos 0", ""});
  // 3 * 256 + 3 = 771. If the checksum 0x1234 were read as a port, the destination would be 4660
  // instead of 0.
  cases.push_back({"IcmpUnreachableByTypeAndCode", join({ethernet(ether::kIPv4), ipv4(v4With(1)), icmp(3, 3, 0x1234)}),
                   PacketFate::Aggregated, true, "UDPv4 10.0.0.1:771 > 10.0.0.2:0 proto 1 tos 0", ""});
  // Protocols without ports: their first payload bytes are not read as ports.
  for (const std::uint8_t protocol : std::vector<std::uint8_t>{2, 4, 41, 47, 50, 89, 103, 112, 255}) {
    // The payload is filled with 0x5A, so reading ports from it would give 23130 twice instead of
    // the zeros expected.
    cases.push_back({"PortlessProtocol" + std::to_string(protocol),
                     join({ethernet(ether::kIPv4), ipv4(v4With(protocol)), payload(24, 0x5A)}), PacketFate::Aggregated,
                     true, "UDPv4 10.0.0.1:0 > 10.0.0.2:0 proto " + std::to_string(protocol) + " tos 0", ""});
  }
  // Other protocols whose headers start with the two ports.
  for (const std::uint8_t protocol : std::vector<std::uint8_t>{33, 132, 136}) {
    // The udp piece serves for its first four bytes, the two ports. These protocols share the UDP
    // table and are told apart by the protocol number in the flow.
    cases.push_back({"PortsOfProtocol" + std::to_string(protocol),
                     join({ethernet(ether::kIPv4), ipv4(v4With(protocol)), udp(3868, 3869), payload(8)}),
                     PacketFate::Aggregated, true,
                     "UDPv4 10.0.0.1:3868 > 10.0.0.2:3869 proto " + std::to_string(protocol) + " tos 0", ""});
  }
  // GRE is carried like any port-less protocol, even when tagged.
  cases.push_back({"TaggedGre",
                   join({ethernet(ether::kVlan), vlanTag(ether::kIPv4), ipv4(v4With(47)), payload(4, 0x00),
                         ethernet(ether::kIPv4)}),
                   PacketFate::Aggregated, true, "UDPv4 10.0.0.1:0 > 10.0.0.2:0 proto 47 tos 0", ""});

  // IPv6: only TCP and UDP right after the fixed header are aggregated.
  for (const std::uint8_t nextHeader : std::vector<std::uint8_t>{0, 43, 44, 60, 51, 58, 59, 89}) {
    // The eight bytes after the IPv6 header have the shape of an extension header that names TCP
    // (6) next, with a real TCP header behind it. Code that walked the extension headers would
    // find ports 80 and 8080; the expected result is that it does not, and that the packet still
    // counts as IP.
    cases.push_back({"IPv6NextHeader" + std::to_string(nextHeader) + "IsCountedOnly",
                     join({ethernet(ether::kIPv6), ipv6(v6With(nextHeader)), Bytes{6, 0, 0, 0, 0, 0, 0, 0},
                           tcp(80, 8080, tcpflag::kSyn)}),
                     PacketFate::NextHeaderNotAggregated, true, "", ""});
  }

  // IPv4 fragments: ports only from the fragment at offset 0.
  for (const std::uint8_t protocol : std::vector<std::uint8_t>{6, 17}) {
    const std::string kind = protocol == 6 ? "TCPv4" : "UDPv4";
    const std::string name = protocol == 6 ? "Tcp" : "Udp";
    // The same transport bytes go into the first, middle and last fragment. In the later two they
    // stand for mere data, so a parser that ignored the offset would report ports 5000 and 6000.
    const Bytes transport = protocol == 6 ? tcp(5000, 6000, tcpflag::kAck | tcpflag::kPsh) : udp(5000, 6000);
    Ipv4Fields fragment = v4With(protocol);
    // More fragments follow but the offset is 0, so the transport header is here: ports are read,
    // and for TCP the flags, 0x10 | 0x08 = 0x18.
    fragment.flagsAndOffset = test::kMoreFragments;
    cases.push_back({"First" + name + "Fragment",
                     join({ethernet(ether::kIPv4), ipv4(fragment), transport, payload(40)}), PacketFate::Aggregated,
                     true, kind + " 10.0.0.1:5000 > 10.0.0.2:6000 proto " + std::to_string(protocol) + " tos 0",
                     protocol == 6 ? "0x18" : ""});
    // Offset 185 means 185 * 8 = 1480 bytes into the packet. Ports become 0 and TCP flags 0x00,
    // but the fragment stays in the table of its protocol.
    fragment.flagsAndOffset = test::kMoreFragments | 185;
    cases.push_back({"Middle" + name + "Fragment",
                     join({ethernet(ether::kIPv4), ipv4(fragment), transport, payload(40)}), PacketFate::Aggregated,
                     true, kind + " 10.0.0.1:0 > 10.0.0.2:0 proto " + std::to_string(protocol) + " tos 0",
                     protocol == 6 ? "0x00" : ""});
    // Offset 370 is 2960 bytes, with the more-fragments bit clear. Only the offset now marks it as
    // a later fragment, so testing that bit alone would not be enough.
    fragment.flagsAndOffset = 370;
    cases.push_back({"Last" + name + "Fragment", join({ethernet(ether::kIPv4), ipv4(fragment), transport, payload(40)}),
                     PacketFate::Aggregated, true,
                     kind + " 10.0.0.1:0 > 10.0.0.2:0 proto " + std::to_string(protocol) + " tos 0",
                     protocol == 6 ? "0x00" : ""});
  }
  // A later fragment needs nothing past the fixed header.
  Ipv4Fields bare = v4With(6);
  // The frame ends after 14 + 20 = 34 bytes. It must still be aggregated, because ports and flags
  // are not read from a later fragment.
  bare.flagsAndOffset = 370;
  cases.push_back({"LaterFragmentWithoutPayload", join({ethernet(ether::kIPv4), ipv4(bare)}), PacketFate::Aggregated,
                   true, "TCPv4 10.0.0.1:0 > 10.0.0.2:0 proto 6 tos 0", "0x00"});

  // Not IP: counted in packets only.
  cases.push_back({"ArpIsCountedOnly", join({ethernet(ether::kArp), payload(28)}), PacketFate::NotIp, false, "", ""});
  // One 802.1Q tag is looked through, not two: behind the first stands 0x8100 again, which is not
  // an IP EtherType.
  cases.push_back(
      {"DoubleTagIsCountedOnly",
       join({ethernet(ether::kVlan), vlanTag(ether::kVlan), vlanTag(ether::kIPv4), ipv4(v4With(17)), udp(1, 2)}),
       PacketFate::NotIp, false, "", ""});
  // 0x88A8 is not taken as a tag at all, even though an IPv4 EtherType follows in the usual place.
  cases.push_back({"ProviderTagIsCountedOnly",
                   join({ethernet(ether::kQinQ), vlanTag(ether::kIPv4), ipv4(v4With(17)), udp(1, 2)}),
                   PacketFate::NotIp, false, "", ""});
  // A value this small, 0x0040 = 64, is an IEEE 802.3 length and not an EtherType; it matches the
  // 64 payload bytes.
  cases.push_back(
      {"IeeeLengthFieldIsCountedOnly", join({ethernet(0x0040), payload(64)}), PacketFate::NotIp, false, "", ""});
  return cases;
}

class FrameClassification : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameClassification, ReachesItsTableOrIsCountedOnly) {
  const FrameCase& c = GetParam();
  test::FencedPackets packets;
  // The time given here comes back as both first and last in the expected line, with 250
  // microseconds padded to .000250.
  packets.add(c.frame, std::nullopt, std::nullopt, 1700000000, 250);
  // Tables and counts start empty for each frame, so the checks can ask for exactly one packet and
  // at most one flow.
  BatchFlowTables tables;
  BatchCounts counts;
  const PacketVerdict verdict = analysePacket(*packets.linkAll(), tables, counts, AggregationGate::Open);

  EXPECT_EQ(verdict.fate, c.fate);
  EXPECT_EQ(counts.packets, 1u);
  EXPECT_EQ(counts.ipPackets, c.countedAsIp ? 1u : 0u);
  // Bytes are summed for IP frames only, and over the whole frame with its Ethernet header:
  // UntaggedTcpV4 counts 14 + 20 + 20 = 54.
  EXPECT_EQ(counts.bytes, c.countedAsIp ? c.frame.size() : 0u);
  const std::vector<std::string> lines = test::flowLines(tables);
  if (c.flow.empty()) {
    // The streamed part is evaluated only when the check fails, and then there is a line, so
    // front() is not called on an empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
    return;
  }
  // ASSERT rather than EXPECT, because the comparison below needs a line to look at.
  ASSERT_EQ(lines.size(), 1u);
  std::string expected = c.flow + " | packets 1 bytes " + std::to_string(c.frame.size()) +
                         " first 1700000000.000250 last 1700000000.000250";
  // Records of the UDP tables print no flags, so those cases leave tcpFlags empty and nothing is
  // appended.
  if (!c.tcpFlags.empty()) expected += " flags " + c.tcpFlags;
  EXPECT_EQ(lines.front(), expected);
}

INSTANTIATE_TEST_SUITE_P(CraftedFrames, FrameClassification, ::testing::ValuesIn(frameCases()),
                         [](const ::testing::TestParamInfo<FrameCase>& c) { return c.param.name; });

}  // namespace
}  // namespace qvt
