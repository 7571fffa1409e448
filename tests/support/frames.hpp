// Crafted Ethernet frames for tests: IPv4 or IPv6, optionally 802.1Q-tagged, with a TCP, UDP or
// bare transport header and a payload. The IPv4 header checksum is right; transport checksums are 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvt::test {

// Turns a description of one packet into the raw bytes of an Ethernet frame. The defaults already
// describe a complete UDP packet over IPv4, so a test sets just the fields it cares about. The
// builder makes the transport part first, because the IP length fields depend on its size, then
// writes the link and IP headers and appends that part.
struct FrameSpec {
  std::array<std::uint8_t, 6> dstMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::array<std::uint8_t, 6> srcMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  std::optional<std::uint16_t> vlanId;
  bool ipv6 = false;
  std::uint8_t protocol = 17;  // 6 TCP and 17 UDP get their header; anything else only the payload
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> srcAddr{10, 0, 0, 1};
  std::array<std::uint8_t, 16> dstAddr{10, 0, 0, 2};
  std::uint16_t srcPort = 40000;
  std::uint16_t dstPort = 9000;
  std::uint8_t tcpFlags = 0x18;  // PSH ACK
  std::vector<std::uint8_t> payload;
};

namespace frame_detail {
// Network byte order, high byte first: 9000 is 0x2328 and goes out as 0x23, 0x28.
inline void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value & 0xffff));
}
}  // namespace frame_detail

inline std::vector<std::uint8_t> buildFrame(const FrameSpec& spec) {
  using frame_detail::put16;
  using frame_detail::put32;
  std::vector<std::uint8_t> transport;
  if (spec.protocol == 6) {
    put16(transport, spec.srcPort);
    put16(transport, spec.dstPort);
    put32(transport, 1);        // sequence
    put32(transport, 0);        // acknowledgement
    transport.push_back(0x50);  // header length 20
    transport.push_back(spec.tcpFlags);
    put16(transport, 65535);  // window
    put32(transport, 0);      // checksum, urgent pointer
  } else if (spec.protocol == 17) {
    put16(transport, spec.srcPort);
    put16(transport, spec.dstPort);
    // The UDP length counts its own 8-byte header, so a 4-byte payload gives 12.
    put16(transport, static_cast<std::uint16_t>(8 + spec.payload.size()));
    put16(transport, 0);
  }
  transport.insert(transport.end(), spec.payload.begin(), spec.payload.end());

  std::vector<std::uint8_t> frame(spec.dstMac.begin(), spec.dstMac.end());
  frame.insert(frame.end(), spec.srcMac.begin(), spec.srcMac.end());
  if (spec.vlanId) {
    put16(frame, 0x8100);
    // All 16 bits go out as given, so bits above the low 12 land in the tag's priority and
    // drop-eligible fields. The tag moves the IP header from offset 14 to 18.
    put16(frame, *spec.vlanId);
  }
  if (spec.ipv6) {
    put16(frame, 0x86dd);
    put32(frame, 0x60000000);
    // IPv6 counts what follows its fixed 40-byte header, while the IPv4 total length below
    // includes its own 20 bytes.
    put16(frame, static_cast<std::uint16_t>(transport.size()));
    frame.push_back(spec.protocol);
    frame.push_back(64);
    frame.insert(frame.end(), spec.srcAddr.begin(), spec.srcAddr.end());
    frame.insert(frame.end(), spec.dstAddr.begin(), spec.dstAddr.end());
  } else {
    put16(frame, 0x0800);
    const std::size_t ip = frame.size();
    frame.push_back(0x45);
    frame.push_back(0);
    put16(frame, static_cast<std::uint16_t>(20 + transport.size()));
    put32(frame, 0x00014000);  // identification 1, don't fragment
    frame.push_back(64);
    frame.push_back(spec.protocol);
    put16(frame, 0);
    frame.insert(frame.end(), spec.srcAddr.begin(), spec.srcAddr.begin() + 4);
    frame.insert(frame.end(), spec.dstAddr.begin(), spec.dstAddr.begin() + 4);
    std::uint32_t sum = 0;
    // Adds the header's ten 16-bit words; the checksum field must still be zero here. For the
    // default spec with no payload they add up to 0xd931, whose complement 0x26ce is stored.
    for (std::size_t i = ip; i < ip + 20; i += 2) sum += static_cast<std::uint32_t>(frame[i] << 8 | frame[i + 1]);
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    frame[ip + 10] = static_cast<std::uint8_t>(~sum >> 8);
    frame[ip + 11] = static_cast<std::uint8_t>(~sum & 0xff);
  }
  frame.insert(frame.end(), transport.begin(), transport.end());
  return frame;
}

}  // namespace qvt::test
