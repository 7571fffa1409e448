// What the analyser hands an aggregator for one IP packet. Built on the stack per packet; the
// header is a view into the captured bytes, not a copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flow/flow_record.hpp"
#include "flow/frame_reader.hpp"

namespace qvt {

inline constexpr std::size_t kEthernetHeaderLength = 14;
inline constexpr std::size_t kVlanTagLength = 4;
inline constexpr std::size_t kIPv4FixedHeaderLength = 20;
inline constexpr std::size_t kIPv6FixedHeaderLength = 40;

// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): the views have no empty state; built whole
struct IPv4PacketInfo {
  HeaderView<kIPv4FixedHeaderLength> header;  // the fixed IPv4 header, captured whole
  PacketTime time;
  std::uint32_t length = 0;  // on the wire
  bool tagged = false;       // the frame carried one 802.1Q tag
  FrameReader frame;         // the whole captured frame, for the transport header

  [[nodiscard]] std::size_t ipOffset() const { return kEthernetHeaderLength + (tagged ? kVlanTagLength : 0); }
};

// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): the views have no empty state; built whole
struct IPv6PacketInfo {
  HeaderView<kIPv6FixedHeaderLength> header;  // the fixed IPv6 header, captured whole
  PacketTime time;
  std::uint32_t length = 0;
  bool tagged = false;
  FrameReader frame;

  [[nodiscard]] std::size_t ipOffset() const { return kEthernetHeaderLength + (tagged ? kVlanTagLength : 0); }
};

}  // namespace qvt
