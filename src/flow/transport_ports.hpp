// Where the two port values of a flow key come from, by IP protocol.
#pragma once

#include <cstdint>

namespace qvt {

enum class PortSource : std::uint8_t {
  TransportHeader,  // source port = bytes 0-1, destination port = bytes 2-3 of the transport header
  IcmpTypeCode,     // source port = type and code; the checksum that follows is not a port
  None,             // the protocol has no ports: both are 0
};

namespace ipproto {
inline constexpr std::uint8_t kIcmp = 1;
inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;
inline constexpr std::uint8_t kDccp = 33;
inline constexpr std::uint8_t kSctp = 132;
inline constexpr std::uint8_t kUdpLite = 136;
inline constexpr std::uint8_t kIcmpV6 = 58;
}  // namespace ipproto

// Reading payload bytes as ports would key IGMP, PIM, GRE and the like by their checksums, one
// flow per distinct checksum; only protocols whose header starts with two ports have them.
constexpr PortSource portSourceOf(std::uint8_t protocol) {
  switch (protocol) {
    case ipproto::kTcp:
    case ipproto::kUdp:
    case ipproto::kDccp:
    case ipproto::kSctp:
    case ipproto::kUdpLite:
      return PortSource::TransportHeader;
    case ipproto::kIcmp:
      return PortSource::IcmpTypeCode;
    default:
      return PortSource::None;
  }
}

// The same over IPv6, whose ICMP has its own number.
constexpr PortSource portSourceOfV6(std::uint8_t nextHeader) {
  if (nextHeader == ipproto::kIcmpV6) return PortSource::IcmpTypeCode;
  if (nextHeader == ipproto::kIcmp) return PortSource::None;
  return portSourceOf(nextHeader);
}

}  // namespace qvt
