// The NetFlow v9 packets of the sender thread: the template of each address family and a cycle's
// packets in their send order (each kind's data packets: export/data_packet_builder.hpp).
#pragma once

#include <cstddef>
#include <functional>

#include "export/export_kinds.hpp"
#include "export/export_stage.hpp"
#include "export/netflow_format.hpp"

namespace qvt {

// Sends the template packet of the family in the run's layout (257 and 259 for the specified
// fields, 260 and 261 for the standard ones).
void generateFlowTemplate(RunContext& run, ExportStage& exporter, netflow::AddressFamily family);
// The template of the kind's layout: its family's, or the standard layout's own one of OtherV6 (264).
void generateKindTemplate(RunContext& run, ExportStage& exporter, FlowKind kind);

// Sends the options packet: the options templates of the export's sampling and of the capture
// interface, and their records (sampling interval 1, the interface's index and name).
void generateOptions(RunContext& run, ExportStage& exporter);

// Every template of the run's layout, and the options packet where the run sends options, each in
// a datagram of its own; from here the template refresh counts its interval again.
void sendTemplates(RunContext& run, ExportStage& exporter);

// Between two data packets of a cycle: sendTemplates() once TEMPLATE_REFRESH seconds have passed
// since the templates last went out, so that a collector that starts or restarts within a cycle
// reads the records that follow. Nothing where the refresh is 0 (once a cycle).
void refreshTemplatesIfDue(RunContext& run, ExportStage& exporter);

// Every packet of a cycle's tables in the send order: the options packet where the run sends
// options, both templates, each kind's data packets, the templates again at every refresh.
// As a kind's table is drained, `flowsSent` (when given) learns how many of its flows have left,
// every few thousand flows and at the end of the kind: what it learns adds up to every flow sent.
void sendMergedTables(RunContext& run, ExportStage& exporter, MergedTables& tables,
                      const std::function<void(std::size_t)>& flowsSent = {});

}  // namespace qvt
