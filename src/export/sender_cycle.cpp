#include "export/sender_cycle.hpp"

#include <string>

#include "export/flow_grouping.hpp"
#include "export/netflow_packets.hpp"
#include "export/statistics_step.hpp"

namespace qvt {

void groupAndSendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, CaptureStage& capture) {
  // Tables handed over from here on fill new slots and wait for the next cycle.
  std::vector<TcpV4FlowTable> tcpV4Slots = grouper.takeTableSlotsTCPv4();
  std::vector<UdpV4FlowTable> udpV4Slots = grouper.takeTableSlotsUDPv4();
  std::vector<TcpV6FlowTable> tcpV6Slots = grouper.takeTableSlotsTCPv6();
  std::vector<UdpV6FlowTable> udpV6Slots = grouper.takeTableSlotsUDPv6();
  // A replay's producer reads on from here, while this cycle merges and sends.
  run.clock.cycleTablesTaken();

  TcpV4MergedTable tcpV4;
  UdpV4MergedTable udpV4;
  TcpV6MergedTable tcpV6;
  UdpV6MergedTable udpV6;
  mergeFlowTables(std::move(tcpV4Slots), tcpV4);
  mergeFlowTables(std::move(udpV4Slots), udpV4);
  mergeFlowTables(std::move(tcpV6Slots), tcpV6);
  mergeFlowTables(std::move(udpV6Slots), udpV6);

  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  generateNetflowPacketTCP(run, exporter, tcpV4);
  generateNetflowPacket(run, exporter, udpV4);
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv6);
  generateNetflowPacketTCPv6(run, exporter, tcpV6);
  generateNetflowPacketV6(run, exporter, udpV6);

  writeStatistics(run, exporter, grouper);

  std::string errorText;
  const CaptureStatsResult read = readCaptureStats(capture, grouper.captureStats, errorText);
  reportCaptureStats(run, grouper, read, errorText);

  exporter.statsFileIndex = nextStatsFileIndex(exporter.statsFileIndex);
  QVT_LOG(run.logger, LogLevel::Info, "SENDER", "HashMapGrouperSender::groupAndSendFlows",
          "Grouped hashmaps and sent flows.");
}

}  // namespace qvt
