#include "export/data_packet_builder.hpp"
#include "export/netflow_packets.hpp"

namespace qvt {

void sendMergedTables(RunContext& run, ExportStage& exporter, MergedTables& tables) {
  if (run.settings.exportsOptions()) generateOptions(run, exporter);
  // The refresh counts from the cycle's first templates.
  exporter.templatesSentAt = run.clock.monotonicNow();
  inSendOrder(
      tables, [&](netflow::AddressFamily family) { generateFlowTemplate(run, exporter, family); },
      [&](auto kind, auto& table) { sendDataPackets<decltype(kind)::value>(run, exporter, table); });
  exporter.templatesSentAt = {};
}

}  // namespace qvt
