// The NetFlow v9 packet builders of the sender thread: the template of each address family and
// the data packets of each flow kind.
#pragma once

#include "export/export_kinds.hpp"
#include "export/export_stage.hpp"
#include "export/netflow_format.hpp"
#include "flow/merged_flow_table.hpp"

namespace qvt {

// Sends the template packet of the family in the run's layout (257 and 259 for the specified
// fields, 260 and 261 for the standard ones).
void generateFlowTemplate(RunContext& run, ExportStage& exporter, netflow::AddressFamily family);

// Send the flows of the merged table in data packets of up to 20 records and return with the
// table empty and its memory given back. A packet that is not sent in full is logged and its
// flows are not sent again. flowSent grows by the records of every packet sent.
void generateNetflowPacketTCP(RunContext& run, ExportStage& exporter, TcpV4MergedTable& table);
void generateNetflowPacket(RunContext& run, ExportStage& exporter, UdpV4MergedTable& table);
void generateNetflowPacketTCPv6(RunContext& run, ExportStage& exporter, TcpV6MergedTable& table);
void generateNetflowPacketV6(RunContext& run, ExportStage& exporter, UdpV6MergedTable& table);

// Every packet of a cycle's tables in the send order: both templates, each kind's data packets.
void sendMergedTables(RunContext& run, ExportStage& exporter, MergedTables& tables);

}  // namespace qvt
