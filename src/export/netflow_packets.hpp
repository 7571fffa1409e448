// The NetFlow v9 packets of the sender thread: the template of each address family and a cycle's
// packets in their send order (each kind's data packets: export/data_packet_builder.hpp).
#pragma once

#include "export/export_kinds.hpp"
#include "export/export_stage.hpp"
#include "export/netflow_format.hpp"

namespace qvt {

// Sends the template packet of the family in the run's layout (257 and 259 for the specified
// fields, 260 and 261 for the standard ones).
void generateFlowTemplate(RunContext& run, ExportStage& exporter, netflow::AddressFamily family);

// Every packet of a cycle's tables in the send order: both templates, each kind's data packets.
void sendMergedTables(RunContext& run, ExportStage& exporter, MergedTables& tables);

}  // namespace qvt
