#include "export/data_packet_builder.hpp"
#include "export/netflow_packets.hpp"

namespace qvt {

void sendMergedTables(RunContext& run, ExportStage& exporter, MergedTables& tables,
                      const std::function<void(std::size_t)>& flowsSent) {
  if (run.settings.exportsOptions()) generateOptions(run, exporter);
  // The refresh counts from the cycle's first templates.
  exporter.templatesSentAt = run.clock.monotonicNow();
  // IPFIX takes the standard layout's template IDs, and so its grouping of kinds by template.
  inSendOrder(
      tables, run.settings.standardFields() ? NetflowFields::Standard : run.settings.netflowFields,
      [&](auto kind) { generateKindTemplate(run, exporter, decltype(kind)::value); },
      [&](auto kind, auto& table) { sendDataPackets<decltype(kind)::value>(run, exporter, table, flowsSent); });
  exporter.templatesSentAt = {};
}

}  // namespace qvt
