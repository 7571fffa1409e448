// The aggregators: add one IP packet to the table of its kind. Reading a packet's flow (key and
// the fields a new record takes) is apart from adding it to a table, so that the analyser can read
// packets ahead and prefetch their buckets. One hash lookup per packet; a record is updated in
// place, and only a new flow takes a new table entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "flow/flow_key.hpp"
#include "flow/flow_table.hpp"
#include "flow/packet_fate.hpp"
#include "flow/packet_info.hpp"
#include "flow/transport_ports.hpp"

namespace qvt {

// What one packet adds to its flow.
template <typename Key>
struct FlowUpdate {
  Key key;
  std::uint8_t tos = 0;
  std::uint8_t tcpFlags = 0;  // 0 where no TCP header was read
  std::uint32_t length = 0;   // the bytes the flow counts: on the wire, or of the IP packet
  PacketTime time;
};
using FlowUpdateV4 = FlowUpdate<FlowKeyV4>;
using FlowUpdateV6 = FlowUpdate<FlowKeyV6>;

namespace aggregation {

// Bytes of the TCP header read: the ports up to and including the flag byte 13.
inline constexpr std::size_t kTcpBytesRead = 14;
// The four bytes that hold the ports (for ICMP: type, code and checksum).
inline constexpr std::size_t kPortBytes = 4;

inline std::size_t ipv4HeaderLength(const IPv4PacketInfo& info) {
  return static_cast<std::size_t>(info.header.u8<0>() & 0x0Fu) * 4u;
}

// A fragment with offset > 0 carries no transport header; its payload bytes are not ports.
inline bool isLaterFragment(const IPv4PacketInfo& info) { return (info.header.be16<6>() & 0x1FFFu) != 0; }

inline void startUpdateV4(const IPv4PacketInfo& info, FlowUpdateV4& update) {
  update.key = FlowKeyV4{};
  info.header.copyBytes<12, 4>(&update.key.srcAddr);
  info.header.copyBytes<16, 4>(&update.key.dstAddr);
  update.key.protocol = info.header.u8<9>();
  update.tos = info.header.u8<1>();
  update.tcpFlags = 0;
  update.length = info.length;
  update.time = info.time;
}

inline void startUpdateV6(const IPv6PacketInfo& info, FlowUpdateV6& update) {
  update.key = FlowKeyV6{};
  info.header.copyBytes<8, 16>(update.key.srcAddr.data());
  info.header.copyBytes<24, 16>(update.key.dstAddr.data());
  update.key.protocol = info.header.u8<6>();
  // The traffic class straddles the first two bytes.
  update.tos = static_cast<std::uint8_t>(((info.header.u8<0>() & 0x0Fu) << 4) | (info.header.u8<1>() >> 4));
  update.tcpFlags = 0;
  update.length = info.length;
  update.time = info.time;
}

}  // namespace aggregation

// TCP over IPv4. A later fragment is its datagram's flow with both ports 0 and no flags.
inline PacketFate readFlowTCPv4(const IPv4PacketInfo& info, FlowUpdateV4& update) {
  const std::size_t headerLength = aggregation::ipv4HeaderLength(info);
  if (headerLength < kIPv4FixedHeaderLength) return PacketFate::HeaderLengthBelowMinimum;
  aggregation::startUpdateV4(info, update);
  if (!aggregation::isLaterFragment(info)) {
    const auto tcp = info.frame.header<aggregation::kTcpBytesRead>(info.ipOffset() + headerLength);
    if (!tcp) return PacketFate::TransportCut;
    update.key.srcPort = tcp->be16<0>();
    update.key.dstPort = tcp->be16<2>();
    update.tcpFlags = tcp->u8<13>();
  }
  return PacketFate::Aggregated;
}

// Every IPv4 protocol but TCP; the protocol is part of the key.
inline PacketFate readFlowUDPv4(const IPv4PacketInfo& info, FlowUpdateV4& update) {
  const std::size_t headerLength = aggregation::ipv4HeaderLength(info);
  if (headerLength < kIPv4FixedHeaderLength) return PacketFate::HeaderLengthBelowMinimum;
  aggregation::startUpdateV4(info, update);
  const PortSource source = portSourceOf(update.key.protocol);
  if (source != PortSource::None && !aggregation::isLaterFragment(info)) {
    const auto transport = info.frame.header<aggregation::kPortBytes>(info.ipOffset() + headerLength);
    if (!transport) return PacketFate::TransportCut;
    update.key.srcPort = transport->be16<0>();
    update.key.dstPort = source == PortSource::TransportHeader ? transport->be16<2>() : std::uint16_t{0};
  }
  return PacketFate::Aggregated;
}

// TCP directly after the fixed IPv6 header (extension headers are not followed).
inline PacketFate readFlowTCPv6(const IPv6PacketInfo& info, FlowUpdateV6& update) {
  const auto tcp = info.frame.header<aggregation::kTcpBytesRead>(info.ipOffset() + kIPv6FixedHeaderLength);
  if (!tcp) return PacketFate::TransportCut;
  aggregation::startUpdateV6(info, update);
  update.key.srcPort = tcp->be16<0>();
  update.key.dstPort = tcp->be16<2>();
  update.tcpFlags = tcp->u8<13>();
  return PacketFate::Aggregated;
}

// UDP directly after the fixed IPv6 header.
inline PacketFate readFlowUDPv6(const IPv6PacketInfo& info, FlowUpdateV6& update) {
  const auto udp = info.frame.header<aggregation::kPortBytes>(info.ipOffset() + kIPv6FixedHeaderLength);
  if (!udp) return PacketFate::TransportCut;
  aggregation::startUpdateV6(info, update);
  update.key.srcPort = udp->be16<0>();
  update.key.dstPort = udp->be16<2>();
  return PacketFate::Aggregated;
}

// Every IPv6 next header but TCP and UDP, which is part of the key: ICMPv6 keyed by type and code
// (the destination port 0, as for ICMP over IPv4), protocols with ports by them, the rest by the
// addresses alone.
inline PacketFate readFlowOtherV6(const IPv6PacketInfo& info, FlowUpdateV6& update) {
  aggregation::startUpdateV6(info, update);
  const PortSource source = portSourceOfV6(update.key.protocol);
  if (source != PortSource::None) {
    const auto transport = info.frame.header<aggregation::kPortBytes>(info.ipOffset() + kIPv6FixedHeaderLength);
    if (!transport) return PacketFate::TransportCut;
    update.key.srcPort = transport->be16<0>();
    update.key.dstPort = source == PortSource::TransportHeader ? transport->be16<2>() : std::uint16_t{0};
  }
  return PacketFate::Aggregated;
}

// Adds a packet read above to its flow; `hash` is the table's hash of the key. A new record takes
// tos and times from this packet (its addresses, ports and protocol are the key's); later packets
// change only the counts, the flags and the first (with its tos) or last time.
template <typename Key, typename Record>
void addToFlowTable(FlowTable<Key, Record>& table, const FlowUpdate<Key>& update, std::size_t hash) {
  auto found = table.find(update.key, hash);
  if (found != table.end()) {
    Record& record = found.value();
    record.bytes += update.length;
    record.packets += 1;
    // Packet time can go back (a clock step, a capture merged from several): the flow spans
    // from its earliest packet to its latest, whatever order they came in.
    takeEarlierFirstPacket(record, update.time, update.tos);
    if (record.lastSeen < update.time) record.lastSeen = update.time;
    if constexpr (std::is_same_v<Record, TcpFlowRecord>) {
      record.tcpFlags = static_cast<std::uint8_t>(record.tcpFlags | update.tcpFlags);
    }
    return;
  }
  Record& record = table.try_emplace(update.key).first.value();
  record.tos = update.tos;
  if constexpr (std::is_same_v<Record, TcpFlowRecord>) record.tcpFlags = update.tcpFlags;
  record.bytes = update.length;
  record.packets = 1;
  record.firstSeen = update.time;
  record.lastSeen = update.time;
}

}  // namespace qvt
