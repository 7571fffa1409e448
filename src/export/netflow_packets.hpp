// The NetFlow v9 packet builders of the sender thread: the template of each address family and
// the data packets of each flow kind.
#pragma once

#include "export/export_stage.hpp"
#include "export/netflow_format.hpp"
#include "flow/merged_flow_table.hpp"

namespace qvt {

// Sends the template packet of the family (257 for IPv4, 259 for IPv6).
void generateFlowTemplate(RunContext& run, ExportStage& exporter, netflow::AddressFamily family);

// Send the flows of the merged table in data packets of up to 20 records and return with the
// table empty and its memory given back. A packet that is not sent in full is logged and its
// flows are not sent again. flowSent grows by the records of every packet sent.
void generateNetflowPacketTCP(RunContext& run, ExportStage& exporter, TcpV4MergedTable& table);
void generateNetflowPacket(RunContext& run, ExportStage& exporter, UdpV4MergedTable& table);
void generateNetflowPacketTCPv6(RunContext& run, ExportStage& exporter, TcpV6MergedTable& table);
void generateNetflowPacketV6(RunContext& run, ExportStage& exporter, UdpV6MergedTable& table);

}  // namespace qvt
