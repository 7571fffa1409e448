// Crafted Ethernet frames for the flow tests: each piece is its header's bytes, and a frame is
// the pieces joined.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

namespace qvt::test {

using Bytes = std::vector<std::uint8_t>;

// High byte first, the network order of all multi-byte header fields here: 0x0800 is appended as
// 08, then 00.
inline void appendBe16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The pieces are copied in the order given, outermost header first. Nothing is patched afterwards,
// so lengths and protocol numbers must already fit what follows them.
inline Bytes join(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;

inline Ipv4Address v4(const char* dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // An octet that sscanf does not reach keeps its 0, so "10.1" gives 10.1.0.0.
  std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
          static_cast<std::uint8_t>(d)};
}

// From the eight 16-bit groups.
inline Ipv6Address v6(std::initializer_list<std::uint16_t> groups) {
  // Takes at most eight groups, since the index is not checked against the 16 bytes; with fewer,
  // the trailing bytes stay zero.
  Ipv6Address out{};
  std::size_t i = 0;
  for (std::uint16_t group : groups) {
    out[i++] = static_cast<std::uint8_t>(group >> 8);
    out[i++] = static_cast<std::uint8_t>(group & 0xFF);
  }
  return out;
}

namespace ether {
inline constexpr std::uint16_t kIPv4 = 0x0800;
inline constexpr std::uint16_t kIPv6 = 0x86DD;
inline constexpr std::uint16_t kVlan = 0x8100;
inline constexpr std::uint16_t kQinQ = 0x88A8;
inline constexpr std::uint16_t kArp = 0x0806;
}  // namespace ether

inline Bytes ethernet(std::uint16_t etherType) {
  // The destination address comes first, then the source; the leading 0x02 marks both as locally
  // administered unicast.
  Bytes out = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  appendBe16(out, etherType);
  return out;
}

// One 802.1Q tag: TCI, then the EtherType it carries.
inline Bytes vlanTag(std::uint16_t innerEtherType, std::uint16_t tci = 100) {
  // The tag's own EtherType belongs to the piece before it: ethernet(kVlan), vlanTag(kIPv4),
  // ipv4(...) makes a tagged IPv4 frame.
  Bytes out;
  appendBe16(out, tci);
  appendBe16(out, innerEtherType);
  return out;
}

struct Ipv4Fields {
  Ipv4Address src = v4("10.0.0.1");
  Ipv4Address dst = v4("10.0.0.2");
  std::uint8_t protocol = 6;
  std::uint8_t tos = 0;
  std::uint8_t headerWords = 5;  // header length in 32-bit words; options fill words past 5
  std::uint16_t identification = 0x1234;
  std::uint16_t flagsAndOffset = 0x4000;  // DF
  std::uint8_t version = 4;
  std::uint16_t totalLength = 0;  // looked at only where flows count IP bytes
};

// To be combined with a fragment offset in flagsAndOffset, whose low 13 bits count 8-byte units:
// 0x2000 | 5 is a fragment at byte 40 with more to follow.
inline constexpr std::uint16_t kMoreFragments = 0x2000;

inline Bytes ipv4(const Ipv4Fields& f) {
  Bytes out;
  // Version 4 with 5 words gives 0x45. A headerWords below 5 changes only this nibble: the full 20
  // bytes are still written, which makes a header that claims to be too short.
  out.push_back(static_cast<std::uint8_t>((f.version << 4) | (f.headerWords & 0x0F)));
  out.push_back(f.tos);
  appendBe16(out, f.totalLength);
  appendBe16(out, f.identification);
  appendBe16(out, f.flagsAndOffset);
  out.push_back(64);
  out.push_back(f.protocol);
  // A fixed checksum, not computed from the fields.
  appendBe16(out, 0xBEEF);
  out.insert(out.end(), f.src.begin(), f.src.end());
  out.insert(out.end(), f.dst.begin(), f.dst.end());
  for (int word = 5; word < (f.headerWords & 0x0F); ++word) {
    for (int i = 0; i < 4; ++i) out.push_back(0x01);  // NOP options
  }
  return out;
}

struct Ipv6Fields {
  Ipv6Address src = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  Ipv6Address dst = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
  std::uint8_t nextHeader = 6;
  std::uint8_t trafficClass = 0;
  std::uint32_t flowLabel = 0x12345;
  std::uint16_t payloadLength = 0;  // looked at only where flows count IP bytes
};

inline Bytes ipv6(const Ipv6Fields& f) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(0x60 | (f.trafficClass >> 4)));
  // The traffic class straddles two bytes: 0xB8 with label 0x12345 gives 0x6B, 0x81, then 0x2345.
  // Label bits above the low 20 are dropped.
  out.push_back(static_cast<std::uint8_t>((f.trafficClass & 0x0Fu) << 4 | ((f.flowLabel >> 16) & 0x0Fu)));
  appendBe16(out, static_cast<std::uint16_t>(f.flowLabel & 0xFFFF));
  appendBe16(out, f.payloadLength);
  out.push_back(f.nextHeader);
  out.push_back(64);
  out.insert(out.end(), f.src.begin(), f.src.end());
  out.insert(out.end(), f.dst.begin(), f.dst.end());
  return out;
}

namespace tcpflag {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
}  // namespace tcpflag

inline Bytes tcp(std::uint16_t srcPort, std::uint16_t dstPort, std::uint8_t flags) {
  Bytes out;
  appendBe16(out, srcPort);
  appendBe16(out, dstPort);
  for (int i = 0; i < 8; ++i) out.push_back(0x11);  // sequence and acknowledgement numbers
  out.push_back(0x50);                              // data offset 5
  out.push_back(flags);
  appendBe16(out, 0xFFFF);
  appendBe16(out, 0xCAFE);
  // The urgent pointer completes the 20 bytes that data offset 5 announces.
  appendBe16(out, 0);
  return out;
}

inline Bytes udp(std::uint16_t srcPort, std::uint16_t dstPort) {
  Bytes out;
  appendBe16(out, srcPort);
  appendBe16(out, dstPort);
  // The length covers the UDP header alone, even when a payload is joined after it.
  appendBe16(out, 8);
  appendBe16(out, 0xCAFE);
  return out;
}

inline Bytes icmp(std::uint8_t type, std::uint8_t code, std::uint16_t checksum) {
  Bytes out = {type, code};
  appendBe16(out, checksum);
  appendBe16(out, 0x0001);
  appendBe16(out, 0x0002);
  return out;
}

// Parentheses matter: braces would build a vector of two elements, size and fill.
inline Bytes payload(std::size_t size, std::uint8_t fill = 0xA5) { return Bytes(size, fill); }

}  // namespace qvt::test
