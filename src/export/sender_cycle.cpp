#include "export/sender_cycle.hpp"

#include <string>

#include "export/netflow_packets.hpp"
#include "export/statistics_step.hpp"

namespace qvt {

void groupAndSendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, CaptureStage& capture) {
  // Tables handed over from here on wait for the next cycle.
  TcpV4MergedTable tcpV4 = grouper.takeMergedTCPv4();
  UdpV4MergedTable udpV4 = grouper.takeMergedUDPv4();
  TcpV6MergedTable tcpV6 = grouper.takeMergedTCPv6();
  UdpV6MergedTable udpV6 = grouper.takeMergedUDPv6();
  // A replay's producer reads on from here, while this cycle sends.
  run.clock.cycleTablesTaken();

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
