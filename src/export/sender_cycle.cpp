#include "export/sender_cycle.hpp"

#include <cmath>
#include <string>

#include "export/netflow_packets.hpp"
#include "export/statistics_step.hpp"

namespace qvt {
namespace {

// The cycle's packets leave at the export rate, and within half the holding interval, so that
// the cycle ends well before the next one is due.
void startPacing(RunContext& run, ExportStage& exporter, std::size_t packets) {
  const double allowed = run.settings.flowHoldingDuration > 0 ? run.settings.flowHoldingDuration / 2.0 : 0.0;
  const PacingPlan plan = planPacing(run.settings.exportRate, packets, allowed);
  if (plan.raised) {
    QVT_LOG(run.logger, LogLevel::Warning, "SENDER", "HashMapGrouperSender::groupAndSendFlows",
            "Export rate raised to send the cycle within half the holding interval. Export packets : ", packets,
            ", packets per second : ", static_cast<std::uint64_t>(std::llround(plan.packetsPerSecond)));
  }
  // A replay's end is a stop too, but nobody waits for it: its last cycle keeps the collector's pace.
  // Every collector on a schedule of its own, all of them at the same pace.
  for (std::size_t d = 0; d < exporter.sendingDestinations(); ++d) {
    exporter.destinations[d].pacer.startCycle(plan, packets, stoppableTiming(run.shutdown), [&run] {
      return run.clock.source() == ClockSource::Wall && run.shutdown.requested();
    });
  }
}

}  // namespace

void groupAndSendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, CycleCause cause) {
  // Tables handed over from here on wait for the next cycle.
  MergedTables tables = takeMergedTables(grouper);
  grouper.rearmFlowBudget();
  // A replay's producer reads on from here, while this cycle sends. The cycle's flows share
  // one time base, which a replay moves on after a long jump of packet time.
  // Only a replay's sender writes it, in its cycles; a live run's is fixed before the threads start.
  if (run.clock.source() == ClockSource::Packets) run.runStartTime = run.clock.exportTimeBase(run.runStartTime);
  if (cause == CycleCause::Interval) run.clock.cycleTablesTaken();

  startPacing(
      run, exporter,
      exportPacketsOf(tables, run.settings.netflowFields, run.settings.exportsOptions(), run.settings.exportFormat));
  // A replay's analysers hold back while the flows of this cycle are still in memory.
  sendMergedTables(run, exporter, tables, [&](std::size_t flows) { grouper.flowsSent(flows); });
  grouper.cycleSent();
  for (ExportDestination& destination : exporter.destinations) destination.pacer.endCycle();

  // Read before the statistics step, whose packets lost take in the capture library's drops;
  // reported after it, as ever.
  std::string errorText;
  const CaptureStatsResult read = run.ledger.readCaptureStats(run.ledger.captureStats, errorText);
  const std::uint64_t lost = packetsLostSinceLastStep(run, grouper, read);
  writeStatistics(run, exporter, grouper, lost);
  reportCaptureStats(run, read, errorText);

  exporter.statsFileIndex = nextStatsFileIndex(exporter.statsFileIndex);
  QVT_LOG(run.logger, LogLevel::Info, "SENDER", "HashMapGrouperSender::groupAndSendFlows",
          "Grouped hashmaps and sent flows.");
}

}  // namespace qvt
