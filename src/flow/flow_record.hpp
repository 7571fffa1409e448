// The counters kept for one flow in one table.
#pragma once

#include <array>
#include <cstdint>

namespace qvt {

// A capture time stamp as the capture header gives it.
struct PacketTime {
  std::int32_t sec = 0;
  std::int32_t usec = 0;

  // Capture files and the capture library count seconds as an unsigned 32-bit number, so times
  // from 2038 on have the top bit set: order them as unsigned, seconds first.
  friend bool operator<(const PacketTime& a, const PacketTime& b) {
    const auto aSec = static_cast<std::uint32_t>(a.sec);
    const auto bSec = static_cast<std::uint32_t>(b.sec);
    if (aSec != bSec) return aSec < bSec;
    return static_cast<std::uint32_t>(a.usec) < static_cast<std::uint32_t>(b.usec);
  }
  friend bool operator==(const PacketTime&, const PacketTime&) = default;
};

// Addresses stay in network byte order as captured; everything else is in host order. Addresses,
// ports, protocol and tos are those of the flow's first packet in its table.
struct UdpFlowRecord {
  std::uint32_t srcAddr4 = 0;               // 0 in the IPv6 kinds
  std::uint32_t dstAddr4 = 0;               // 0 in the IPv6 kinds
  std::array<std::uint8_t, 16> srcAddr6{};  // all zero in the IPv4 kinds
  std::array<std::uint8_t, 16> dstAddr6{};  // all zero in the IPv4 kinds
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint8_t protocol = 0;  // IPv4 protocol or IPv6 next header
  std::uint8_t tos = 0;       // IPv4 type of service, IPv6 traffic class
  std::uint32_t bytes = 0;    // wire bytes, modulo 2^32
  std::uint32_t packets = 0;  // modulo 2^32
  PacketTime firstSeen;       // the earliest packet time of the flow
  PacketTime lastSeen;        // the latest
};

struct TcpFlowRecord : UdpFlowRecord {
  std::uint8_t tcpFlags = 0;  // OR of the flag byte of every packet of the flow
};

}  // namespace qvt
