// The flow kinds as the export sees them, one row each: the family of their records and who
// reports a packet that fails. The send order of a cycle is stated once, here, for the sender and
// for every test and fuzz target that needs it.
#pragma once

#include <cstddef>

#include "export/datagram_queue.hpp"
#include "export/netflow_format.hpp"
#include "flow/hand_over.hpp"
#include "flow/merged_flow_table.hpp"

namespace qvt {

struct ExportKind {
  ExportPacketReport report;  // the function name of the kind's records and its failure message
  netflow::AddressFamily family;
};

template <typename Merged>
struct ExportKindOf;
template <>
struct ExportKindOf<TcpV4MergedTable> {
  static constexpr ExportKind kind{{"generateNetflowPacketTCP", "Sending failed for TCPv4 flow."},
                                   netflow::AddressFamily::IPv4};
};
template <>
struct ExportKindOf<UdpV4MergedTable> {
  static constexpr ExportKind kind{{"generateNetflowPacket", "Sending failed for UDPv4 flow."},
                                   netflow::AddressFamily::IPv4};
};
template <>
struct ExportKindOf<TcpV6MergedTable> {
  static constexpr ExportKind kind{{"generateNetflowPacketTCPv6", "Sending failed for TCPv6 flow."},
                                   netflow::AddressFamily::IPv6};
};
template <>
struct ExportKindOf<UdpV6MergedTable> {
  static constexpr ExportKind kind{{"generateNetflowPacketV6", "Sending failed for UDPv6 flow."},
                                   netflow::AddressFamily::IPv6};
};

// One cycle's merged tables, one per kind.
struct MergedTables {
  TcpV4MergedTable tcpV4;
  UdpV4MergedTable udpV4;
  TcpV6MergedTable tcpV6;
  UdpV6MergedTable udpV6;
};

// Every table handed over since the last take, merged; tables handed over from here on wait for
// the next take.
inline MergedTables takeMergedTables(HashMapGrouperSender& grouper) {
  return {grouper.takeMergedTCPv4(), grouper.takeMergedUDPv4(), grouper.takeMergedTCPv6(), grouper.takeMergedUDPv6()};
}

// The send order of a cycle: each family's template, then its kinds' data packets.
// `sendTemplate(family)` and `sendKind(table)` are called in that order.
template <typename SendTemplate, typename SendKind>
void inSendOrder(MergedTables& tables, SendTemplate sendTemplate, SendKind sendKind) {
  sendTemplate(netflow::AddressFamily::IPv4);
  sendKind(tables.tcpV4);
  sendKind(tables.udpV4);
  sendTemplate(netflow::AddressFamily::IPv6);
  sendKind(tables.tcpV6);
  sendKind(tables.udpV6);
}

// The export packets a cycle of these tables sends: two templates and a data packet per 20 flows.
inline std::size_t exportPacketsOf(MergedTables& tables) {
  std::size_t packets = 0;
  inSendOrder(
      tables, [&](netflow::AddressFamily) { ++packets; },
      [&](const auto& table) {
        packets += (table.size() + netflow::kRecordsPerPacket - 1) / netflow::kRecordsPerPacket;
      });
  return packets;
}

}  // namespace qvt
