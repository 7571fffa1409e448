#include "export/sender_cycle.hpp"

#include <string>

#include "export/netflow_packets.hpp"
#include "export/statistics_step.hpp"

namespace qvt {

void groupAndSendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, CaptureStage& capture,
                       CycleCause cause) {
  // Tables handed over from here on wait for the next cycle.
  TcpV4MergedTable tcpV4 = grouper.takeMergedTCPv4();
  UdpV4MergedTable udpV4 = grouper.takeMergedUDPv4();
  TcpV6MergedTable tcpV6 = grouper.takeMergedTCPv6();
  UdpV6MergedTable udpV6 = grouper.takeMergedUDPv6();
  grouper.rearmFlowBudget();
  // A replay's producer reads on from here, while this cycle sends. The cycle's flows share
  // one time base, which a replay moves on after a long jump of packet time.
  run.runStartTime = run.clock.exportTimeBase(run.runStartTime);
  if (cause == CycleCause::Interval) run.clock.cycleTablesTaken();

  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  generateNetflowPacketTCP(run, exporter, tcpV4);
  generateNetflowPacket(run, exporter, udpV4);
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv6);
  generateNetflowPacketTCPv6(run, exporter, tcpV6);
  generateNetflowPacketV6(run, exporter, udpV6);

  // Read before the statistics step, whose packets lost take in the capture library's drops;
  // reported after it, as ever.
  std::string errorText;
  const CaptureStatsResult read = readCaptureStats(capture, grouper.captureStats, errorText);
  const std::uint64_t lost = packetsLostSinceLastStep(grouper, capture, read);
  writeStatistics(run, exporter, grouper, lost);
  reportCaptureStats(run, grouper, read, errorText);

  exporter.statsFileIndex = nextStatsFileIndex(exporter.statsFileIndex);
  QVT_LOG(run.logger, LogLevel::Info, "SENDER", "HashMapGrouperSender::groupAndSendFlows",
          "Grouped hashmaps and sent flows.");
}

}  // namespace qvt
