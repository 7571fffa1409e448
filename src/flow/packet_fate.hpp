// What became of one packet in the analyser.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvt {

// Every packet is counted; only `Aggregated` ones reach a table.
enum class PacketFate : std::uint8_t {
  Aggregated,
  LinkHeaderCut,             // the capture ends before the EtherType (inside the tag too)
  NotIp,                     // another EtherType, a second 802.1Q tag included
  IpHeaderCut,               // the fixed IP header was not captured whole
  HeaderLengthBelowMinimum,  // IPv4 header length under 20 bytes
  TransportCut,              // the ports (or the TCP flag byte) were not captured
  NextHeaderNotAggregated,   // IPv6 packet with neither TCP nor UDP after the fixed header
  Stopped,                   // the run's stop flag was set
};
inline constexpr std::size_t kPacketFateCount = 8;

}  // namespace qvt
