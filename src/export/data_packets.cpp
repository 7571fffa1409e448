/*
 * Turns the merged flow tables of a cycle into export packets, all through the shared
 * sendDataPackets loop. The four named functions each send one table without its template, while
 * sendMergedTables sends a whole cycle, templates included. A table with flows is released once
 * sent, so it can be sent only once.
 */
#include "export/data_packet_builder.hpp"
#include "export/netflow_packets.hpp"

namespace qvt {

void generateNetflowPacketTCP(RunContext& run, ExportStage& exporter, TcpV4MergedTable& table) {
  sendDataPackets(run, exporter, table);
}
void generateNetflowPacket(RunContext& run, ExportStage& exporter, UdpV4MergedTable& table) {
  sendDataPackets(run, exporter, table);
}
void generateNetflowPacketTCPv6(RunContext& run, ExportStage& exporter, TcpV6MergedTable& table) {
  sendDataPackets(run, exporter, table);
}
void generateNetflowPacketV6(RunContext& run, ExportStage& exporter, UdpV6MergedTable& table) {
  sendDataPackets(run, exporter, table);
}

// A template goes out even when its family's tables are empty, and exportPacketsOf counts on that.
// A table of 45 flows adds three data packets, of 20, 20 and 5 records.
void sendMergedTables(RunContext& run, ExportStage& exporter, MergedTables& tables) {
  inSendOrder(
      tables, [&](netflow::AddressFamily family) { generateFlowTemplate(run, exporter, family); },
      [&](auto& table) { sendDataPackets(run, exporter, table); });
}

}  // namespace qvt
