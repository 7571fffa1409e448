// Several packets into one batch's tables: what makes two packets one flow, and how a record
// changes as packets are added.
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
using test::join;
namespace ether = test::ether;
namespace tcpflag = test::tcpflag;

// The frame is 14 + 20 + 20 = 54 bytes, the size the expected lines count per packet. The protocol
// is left at the default of Ipv4Fields, which those lines show as 6.
Bytes tcpV4Frame(const char* src, std::uint16_t srcPort, const char* dst, std::uint16_t dstPort, std::uint8_t flags,
                 std::uint8_t tos = 0) {
  test::Ipv4Fields ip;
  ip.src = test::v4(src);
  ip.dst = test::v4(dst);
  ip.tos = tos;
  return join({test::ethernet(ether::kIPv4), test::ipv4(ip), test::tcp(srcPort, dstPort, flags)});
}

// The addresses stay at the defaults of Ipv4Fields, so frames built here differ only in protocol,
// fragment field and transport bytes. The default 0x4000 sets Don't Fragment with offset 0: a
// whole datagram, whose transport header can be read for the key.
Bytes v4Frame(std::uint8_t protocol, const Bytes& transport, std::uint16_t flagsAndOffset = 0x4000) {
  test::Ipv4Fields ip;
  ip.protocol = protocol;
  ip.flagsAndOffset = flagsAndOffset;
  return join({test::ethernet(ether::kIPv4), test::ipv4(ip), transport});
}

// GoogleTest builds a new fixture for each test, so packets, tables and counts start empty.
// Nothing here clears them afterwards: a test that needs several independent runs has to reset the
// members or use local ones.
class FlowAggregation : public ::testing::Test {
 protected:
  // The whole frame is captured; `wire` changes just the reported length. The time comes before
  // the wire length here, the other way round from FencedPackets::add.
  CapturedPacket& add(const Bytes& frame, std::int32_t sec = 1, std::int32_t usec = 0,
                      std::optional<std::uint32_t> wire = std::nullopt) {
    return packets.add(frame, std::nullopt, wire, sec, usec);
  }
  std::vector<std::string> analyse() {
    // Linking waits until now so that one list covers every packet added. `counts` is overwritten
    // by each run.
    counts = analysePackets(packets.linkAll(), tables, stop);
    return test::flowLines(tables);
  }

  test::FencedPackets packets;
  BatchFlowTables tables;
  BatchCounts counts;
  // Read by analysePackets during the run; a test that sets it must do so before analyse().
  std::atomic<bool> stop{false};
};

TEST_F(FlowAggregation, OrsTcpFlagsOverThePacketsOfAFlow) {
  add(tcpV4Frame("10.0.0.1", 40000, "10.0.0.2", 80, tcpflag::kSyn), 1, 0);
  add(tcpV4Frame("10.0.0.1", 40000, "10.0.0.2", 80, tcpflag::kAck | tcpflag::kPsh), 1, 10);
  add(tcpV4Frame("10.0.0.1", 40000, "10.0.0.2", 80, tcpflag::kFin | tcpflag::kAck), 2, 20);
  // SYN 0x02, ACK|PSH 0x18 and FIN|ACK 0x11 OR to 0x1b, and three frames of 54 bytes make 162.
  EXPECT_EQ(analyse(), std::vector<std::string>{"TCPv4 10.0.0.1:40000 > 10.0.0.2:80 proto 6 tos 0 | packets 3 bytes "
                                                "162 first 1.000000 last 2.000020 flags 0x1b"});
}

// The key holds the addresses and ports as sent, so the reply opens a second record with its own
// flags (SYN|ACK, 0x12) and adds nothing to the first one's 0x02.
TEST_F(FlowAggregation, KeepsTheReverseDirectionAsItsOwnFlow) {
  add(tcpV4Frame("10.0.0.1", 40000, "10.0.0.2", 80, tcpflag::kSyn));
  add(tcpV4Frame("10.0.0.2", 80, "10.0.0.1", 40000, tcpflag::kSyn | tcpflag::kAck));
  EXPECT_EQ(analyse(), (std::vector<std::string>{
                           "TCPv4 10.0.0.1:40000 > 10.0.0.2:80 proto 6 tos 0 | packets 1 bytes 54 first 1.000000 "
                           "last 1.000000 flags 0x02",
                           "TCPv4 10.0.0.2:80 > 10.0.0.1:40000 proto 6 tos 0 | packets 1 bytes 54 first 1.000000 "
                           "last 1.000000 flags 0x12"}));
}

TEST_F(FlowAggregation, KeepsTuplesApartThatJoinToTheSameDecimalDigits) {
  // 167772161 1 2300051720 80 and 167772161 12 299986184 80 run together as the same digits.
  add(tcpV4Frame("10.0.0.1", 1, "137.23.1.8", 80, tcpflag::kSyn));
  // Source port and destination join as 1 and 2299986184 in the first key, as 12 and 299986184
  // here: both read 12299986184. A key built from joined decimal text would merge the two flows.
  add(tcpV4Frame("10.0.0.1", 12, "17.225.109.8", 80, tcpflag::kAck));
  EXPECT_EQ(analyse(), (std::vector<std::string>{
                           "TCPv4 10.0.0.1:1 > 137.23.1.8:80 proto 6 tos 0 | packets 1 bytes 54 first 1.000000 "
                           "last 1.000000 flags 0x02",
                           "TCPv4 10.0.0.1:12 > 17.225.109.8:80 proto 6 tos 0 | packets 1 bytes 54 first 1.000000 "
                           "last 1.000000 flags 0x10"}));
}

// Type and code take the place of the source port: 8 * 256 + 0 = 2048 for an echo request, 0 for a
// reply. The destination port stays 0, so the three requests with different checksums share one
// record of 3 * 42 = 126 bytes. ICMP is kept among the UDP kinds, whose lines have no flags.
TEST_F(FlowAggregation, KeysIcmpByTypeAndCodeNotByChecksum) {
  add(v4Frame(1, test::icmp(8, 0, 0x1111)));
  add(v4Frame(1, test::icmp(8, 0, 0x2222)));
  add(v4Frame(1, test::icmp(8, 0, 0x3333)));
  add(v4Frame(1, test::icmp(0, 0, 0x4444)));
  EXPECT_EQ(analyse(), (std::vector<std::string>{
                           "UDPv4 10.0.0.1:0 > 10.0.0.2:0 proto 1 tos 0 | packets 1 bytes 42 first 1.000000 last "
                           "1.000000",
                           "UDPv4 10.0.0.1:2048 > 10.0.0.2:0 proto 1 tos 0 | packets 3 bytes 126 first 1.000000 last "
                           "1.000000"}));
}

TEST_F(FlowAggregation, KeepsProtocolsBetweenTheSameHostsApart) {
  // Each has source port 0x0800 and destination port 0 on the wire, yet they are three flows.
  add(v4Frame(1, test::icmp(8, 0, 0)));
  add(v4Frame(17, test::udp(0x0800, 0)));
  add(v4Frame(132, test::udp(0x0800, 0)));
  // Only the protocol number (1, 17 or 132) separates these keys.
  EXPECT_EQ(analyse().size(), 3u);
}

TEST_F(FlowAggregation, CountsEveryFragmentOfADatagram) {
  for (const std::uint8_t protocol : std::vector<std::uint8_t>{6, 17}) {
    SCOPED_TRACE(protocol);
    // Both protocols run in one fixture, so the second pass must not see the first one's packets
    // or records.
    packets = test::FencedPackets();
    tables = BatchFlowTables();
    const Bytes transport = protocol == 6 ? test::tcp(5000, 6000, tcpflag::kSyn) : test::udp(5000, 6000);
    const Bytes data = test::payload(1472);
    // Identification 0 and fragments in a row are no reason to skip any of them.
    test::Ipv4Fields ip;
    ip.protocol = protocol;
    ip.identification = 0;
    // Offset 0 with more to come: the only fragment that carries the transport header, and so the
    // only one with ports and flags to record.
    ip.flagsAndOffset = test::kMoreFragments;
    add(join({test::ethernet(ether::kIPv4), test::ipv4(ip), transport, data}), 1, 1);
    // Offsets count units of 8 bytes. With UDP the first fragment holds 8 + 1472 = 1480 bytes,
    // which is 185 units; the last one starts at twice that, 370.
    ip.flagsAndOffset = test::kMoreFragments | 185;
    add(join({test::ethernet(ether::kIPv4), test::ipv4(ip), data}), 1, 2);
    ip.flagsAndOffset = 370;
    add(join({test::ethernet(ether::kIPv4), test::ipv4(ip), test::payload(100)}), 1, 3);
    const std::vector<std::string> lines = analyse();
    const std::string kind = protocol == 6 ? "TCPv4" : "UDPv4";
    const std::string proto = std::to_string(protocol);
    const std::string firstBytes = std::to_string(34 + transport.size() + 1472);
    ASSERT_EQ(lines.size(), 2u);
    // The later fragments have no ports to read and share a record with both ports 0, apart from
    // the first one's. Its bytes are (34 + 1472) + (34 + 100) = 1640, where 34 is the Ethernet and
    // IPv4 headers. It sorts first because ":0" comes before ":5000".
    EXPECT_EQ(lines[0], kind + " 10.0.0.1:0 > 10.0.0.2:0 proto " + proto +
                            " tos 0 | packets 2 bytes 1640 first 1.000002 last 1.000003" +
                            (protocol == 6 ? " flags 0x00" : ""));
    EXPECT_EQ(lines[1], kind + " 10.0.0.1:5000 > 10.0.0.2:6000 proto " + proto + " tos 0 | packets 1 bytes " +
                            firstBytes + " first 1.000001 last 1.000001" + (protocol == 6 ? " flags 0x02" : ""));
    EXPECT_EQ(counts.ipPackets, 3u);
  }
}

TEST_F(FlowAggregation, SpansFromTheEarliestToTheLatestPacketInAnyOrder) {
  // Packet times in capture order, and the span the record must show: the clock may step back.
  struct TimesCase {
    std::vector<std::pair<std::int32_t, std::int32_t>> times;
    const char* span;
  };
  // The cases cover a step back, extremes in the middle of the list, times that differ only in
  // microseconds, and plain order. In the second, 4.000000 arrives third and 7.000000 second, so
  // taking the first and last arrivals would give the wrong span.
  const std::vector<TimesCase> cases = {
      {{{5, 500}, {3, 300}}, "first 3.000300 last 5.000500"},
      {{{5, 500}, {7, 0}, {4, 0}, {6, 0}}, "first 4.000000 last 7.000000"},
      {{{5, 500}, {5, 100}, {5, 900}}, "first 5.000100 last 5.000900"},
      {{{3, 0}, {4, 0}}, "first 3.000000 last 4.000000"},
  };
  for (const TimesCase& c : cases) {
    test::FencedPackets flowPackets;
    for (const auto& [sec, usec] : c.times) {
      flowPackets.add(tcpV4Frame("10.0.0.1", 1, "10.0.0.2", 2, tcpflag::kAck), std::nullopt, std::nullopt, sec, usec);
    }
    // New tables for each case, since the same flow key returns every time and would widen the
    // earlier span.
    BatchFlowTables flowTables;
    analysePackets(flowPackets.linkAll(), flowTables, stop);
    const std::vector<std::string> lines = test::flowLines(flowTables);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.span), std::string::npos) << lines[0];
  }
}

// The type of service is not part of the key: values 16 and 40 still give one record. Both packets
// have time 1.000000, so 16 is the first to arrive and also the lower of the tie.
TEST_F(FlowAggregation, KeepsTheFirstPacketsTypeOfService) {
  add(tcpV4Frame("10.0.0.1", 1, "10.0.0.2", 2, tcpflag::kAck, 0x10));
  add(tcpV4Frame("10.0.0.1", 1, "10.0.0.2", 2, tcpflag::kAck, 0x28));
  const std::vector<std::string> lines = analyse();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tos 16 | packets 2"), std::string::npos) << lines[0];
}

TEST_F(FlowAggregation, CountsBytesPast32BitsWithoutWrapping) {
  // The wire length is what gets counted, not the 54 captured bytes, so a small frame can stand
  // for almost 4 GiB. 0xFFFFFFF0 + 0x30 = 0x100000020, or 4294967328; a 32-bit sum would wrap to
  // 32.
  add(tcpV4Frame("10.0.0.1", 1, "10.0.0.2", 2, tcpflag::kAck), 1, 0, 0xFFFFFFF0u);
  add(tcpV4Frame("10.0.0.1", 1, "10.0.0.2", 2, tcpflag::kAck), 1, 0, 0x30u);
  const std::vector<std::string> lines = analyse();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("packets 2 bytes 4294967328 "), std::string::npos) << lines[0];
  EXPECT_EQ(counts.bytes, 0x100000020ull);
}

// The type of service of the flow's earliest packet, whatever order the packets came in; of two
// in the same microsecond, the lower, so that no split of the packets changes the record.
TEST_F(FlowAggregation, TakesTheTypeOfServiceOfTheEarliestPacket) {
  add(tcpV4Frame("10.0.0.1", 1, "10.0.0.2", 2, tcpflag::kAck, 0x20), 5, 0);
  // Earliest by one microsecond though second to arrive, so its 16 wins over the first packet's 32
  // and over the lower but later 8.
  add(tcpV4Frame("10.0.0.1", 1, "10.0.0.2", 2, tcpflag::kAck, 0x10), 4, 999999);
  add(tcpV4Frame("10.0.0.1", 1, "10.0.0.2", 2, tcpflag::kAck, 0x08), 6, 0);
  // The second flow has three packets in one microsecond with the lowest value, 4, in the middle,
  // so keeping either the first or the last arrival would fail.
  add(tcpV4Frame("10.0.0.3", 1, "10.0.0.2", 2, tcpflag::kAck, 0x28), 4, 0);
  add(tcpV4Frame("10.0.0.3", 1, "10.0.0.2", 2, tcpflag::kAck, 0x04), 4, 0);
  add(tcpV4Frame("10.0.0.3", 1, "10.0.0.2", 2, tcpflag::kAck, 0x2c), 4, 0);
  const std::vector<std::string> lines = analyse();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("tos 16 | packets 3 bytes 162 first 4.999999 last 6.000000"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("tos 4 | packets 3"), std::string::npos) << lines[1];
}

// Where flows count IP bytes: the IPv4 total length, the IPv6 payload length and its fixed header;
// a header that leaves the length open (0) counts the frame from the IP header on. Never the
// Ethernet header, its tag or the padding of a short frame.
TEST_F(FlowAggregation, CountsTheIpLengthWhereFlowsCountIpBytes) {
  struct Case {
    const char* name;
    Bytes frame;
    std::uint32_t wire;
    std::uint64_t bytes;
  };
  test::Ipv4Fields padded;
  padded.protocol = 17;
  padded.totalLength = 28;  // 20 + 8 of UDP, in a frame padded to 60
  test::Ipv4Fields open = padded;
  open.totalLength = 0;
  test::Ipv6Fields v6;
  v6.nextHeader = 17;
  v6.payloadLength = 8;
  test::Ipv6Fields jumbo = v6;
  jumbo.payloadLength = 0;
  // With no stated length the bytes are the wire length less the 14 of Ethernet: 60 - 14 = 46,
  // padding included, and 62 - 14 = 48. A stated length wins over the wire: 40 + 8 = 48 even where
  // the wire says 1514.
  const std::vector<Case> cases = {
      {"IPv4 in a padded frame", join({test::ethernet(ether::kIPv4), test::ipv4(padded), test::udp(1, 2), Bytes(18)}),
       60, 28},
      {"IPv4 stating no length", join({test::ethernet(ether::kIPv4), test::ipv4(open), test::udp(1, 2), Bytes(18)}), 60,
       46},
      {"IPv6", join({test::ethernet(ether::kIPv6), test::ipv6(v6), test::udp(1, 2)}), 62, 48},
      {"IPv6 stating no length", join({test::ethernet(ether::kIPv6), test::ipv6(jumbo), test::udp(1, 2)}), 62, 48},
      {"IPv6 cut by the snapshot", join({test::ethernet(ether::kIPv6), test::ipv6(v6), test::udp(1, 2)}), 1514, 48},
  };
  for (const Case& c : cases) {
    test::FencedPackets one;
    one.add(c.frame, std::nullopt, c.wire, 1, 0);
    BatchFlowTables ipTables;
    // FlowBytes::Ip has to be asked for; the runs without rules count the wire length in their
    // records.
    const BatchCounts ipCounts = analysePackets(one.linkAll(), ipTables, stop, AnalysisRules{FlowBytes::Ip});
    const std::vector<std::string> lines = test::flowLines(ipTables);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("packets 1 bytes " + std::to_string(c.bytes) + " "), std::string::npos)
        << c.name << ": " << lines[0];
    // The batch's count stays the wire's.
    EXPECT_EQ(ipCounts.bytes, c.wire) << c.name;
  }
}

TEST_F(FlowAggregation, DropsEveryPacketWhileTheRunIsStopping) {
  add(tcpV4Frame("10.0.0.1", 1, "10.0.0.2", 2, tcpflag::kAck));
  add(v4Frame(17, test::udp(1, 2)));
  add(join({test::ethernet(ether::kArp), test::payload(28)}));
  // Set before the run, so no packet reaches a table, yet the batch totals are still counted.
  stop.store(true);
  EXPECT_TRUE(analyse().empty());
  EXPECT_EQ(counts.packets, 3u);
  EXPECT_EQ(counts.ipPackets, 2u);
  // The ARP frame's 42 bytes are left out: `bytes` covers IP packets, while `packets` counts all
  // three. ARP is not among the Stopped fates either.
  EXPECT_EQ(counts.bytes, 54u + 42u);
  EXPECT_EQ(counts.fates[static_cast<std::size_t>(PacketFate::Stopped)], 2u);
}

}  // namespace
}  // namespace qvt
