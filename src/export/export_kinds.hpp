// The flow kinds as the export sees them, one row each: the family of their records and who
// reports a packet that fails. The send order of a cycle is stated once, here, for the sender and
// for every test and fuzz target that needs it.
#pragma once

#include <cstddef>

#include "export/datagram_queue.hpp"
#include "export/netflow_format.hpp"
#include "export/record_layout.hpp"
#include "flow/flow_kinds.hpp"
#include "flow/hand_over.hpp"

namespace qvt {

struct ExportKind {
  ExportPacketReport report;  // the function name of the kind's records and its failure message
  netflow::AddressFamily family;
};

// A kind's export row: the family picks its template and record layout, the report names its
// failed packets. A kind is one row here beside its row in flow/flow_kinds.hpp.
template <FlowKind K>
struct ExportKindRow;
template <>
struct ExportKindRow<FlowKind::TCPv4> {
  static constexpr ExportKind kind{{"generateNetflowPacketTCP", "Sending failed for TCPv4 flow."},
                                   netflow::AddressFamily::IPv4};
};
template <>
struct ExportKindRow<FlowKind::UDPv4> {
  static constexpr ExportKind kind{{"generateNetflowPacket", "Sending failed for UDPv4 flow."},
                                   netflow::AddressFamily::IPv4};
};
template <>
struct ExportKindRow<FlowKind::TCPv6> {
  static constexpr ExportKind kind{{"generateNetflowPacketTCPv6", "Sending failed for TCPv6 flow."},
                                   netflow::AddressFamily::IPv6};
};
template <>
struct ExportKindRow<FlowKind::UDPv6> {
  static constexpr ExportKind kind{{"generateNetflowPacketV6", "Sending failed for UDPv6 flow."},
                                   netflow::AddressFamily::IPv6};
};
// Only the standard layout has flows of this kind, in a template of its own.
template <>
struct ExportKindRow<FlowKind::OtherV6> {
  static constexpr ExportKind kind{{"generateNetflowPacketOtherV6", "Sending failed for other IPv6 flow."},
                                   netflow::AddressFamily::IPv6};
};

template <FlowKind K>
inline constexpr ExportKind kExportKind = ExportKindRow<K>::kind;

using MergedTables = MergedFlowTables;

// Every table handed over since the last take, merged; tables handed over from here on wait for
// the next take.
inline MergedTables takeMergedTables(HashMapGrouperSender& grouper) { return grouper.takeMergedTables(); }

// The send order of a cycle in the layout of `fields`: the kinds in kind order, the template of
// each kind's layout before its data packets unless the kind before had the same template (the
// kinds of one family share theirs, but for the standard layout's OtherV6). `sendTemplate(
// FlowKindConstant<K>{})` and `sendKind(FlowKindConstant<K>{}, table)` are called in that order.
template <typename SendTemplate, typename SendKind>
void inSendOrder(MergedTables& tables, NetflowFields fields, SendTemplate sendTemplate, SendKind sendKind) {
  std::uint16_t previous = 0;  // no template ID is 0
  tables.forEach([&](auto kind, auto& table) {
    const std::uint16_t templateId = netflow::layoutOfKind(fields, decltype(kind)::value).templateId;
    if (templateId != previous) sendTemplate(kind);
    previous = templateId;
    sendKind(kind, table);
  });
}

// The export packets a cycle of these tables sends in the layout of `fields`: the options packet
// where the run sends options, the templates and a data packet per 20 flows (fewer where the
// records are larger). The templates of a refresh within the cycle, and a flow whose counts do
// not fit its layout's fields, which takes more than one record, are not foreseen: they are
// rare, and pacing is all this count is for.
inline std::size_t exportPacketsOf(MergedTables& tables, NetflowFields fields, bool exportsOptions = false,
                                   ExportFormat format = ExportFormat::NetflowV9) {
  std::size_t packets = 0;
  inSendOrder(
      tables, format == ExportFormat::Ipfix ? NetflowFields::Standard : fields, [&](auto) { ++packets; },
      [&](auto kind, const auto& table) {
        const std::size_t perPacket =
            netflow::recordsPerPacket(netflow::layoutOfKind(fields, decltype(kind)::value, format).recordSize);
        packets += (table.size() + perPacket - 1) / perPacket;
      });
  // The options packet.
  return packets + (exportsOptions ? 1 : 0);
}

}  // namespace qvt
