// The counters kept for one flow in one table.
#pragma once

#include <array>
#include <cstdint>

namespace qvt {

struct PacketTime {
  std::int32_t sec = 0;
  std::int32_t usec = 0;

  friend bool operator<(const PacketTime& a, const PacketTime& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.usec < b.usec;
  }
  friend bool operator==(const PacketTime&, const PacketTime&) = default;
};

// Addresses stay in network byte order as captured; everything else is in host order.
struct UdpFlowRecord {
  std::uint32_t srcAddr4 = 0;
  std::uint32_t dstAddr4 = 0;
  std::array<std::uint8_t, 16> srcAddr6{};
  std::array<std::uint8_t, 16> dstAddr6{};
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint8_t protocol = 0;
  std::uint8_t tos = 0;
  std::uint32_t bytes = 0;    // wire bytes, modulo 2^32
  std::uint32_t packets = 0;  // modulo 2^32
  PacketTime firstSeen;
  PacketTime lastSeen;
};

struct TcpFlowRecord : UdpFlowRecord {
  std::uint8_t tcpFlags = 0;  // OR of the flag byte of every packet of the flow
};

}  // namespace qvt
