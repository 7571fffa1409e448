#include "export/export_stage.hpp"
#include "export/sender_cycle.hpp"
#include "platform/thread_id.hpp"
#include "run/at_scope_exit.hpp"

namespace qvt {
namespace {

void exportEarly(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper) {
  QVT_LOG(run.logger, LogLevel::Warning, "SENDER", "sendFlows",
          "Flow budget reached, exporting early. Flows held : ", grouper.heldFlows());
  groupAndSendFlows(run, exporter, grouper, CycleCause::FlowBudget);
}

// One holding interval. Whenever the flows held reach the budget before it ends, a cycle runs at
// once; the interval keeps its end. Returns how the interval ended (never Early).
HoldingEnd waitExportingEarly(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper) {
  const RunClock::HoldingInterval interval = run.clock.startHoldingInterval(run.settings.flowHoldingDuration);
  for (;;) {
    const HoldingEnd end =
        run.clock.waitHoldingInterval(interval, run.shutdown, [&] { return grouper.flowBudgetReached(); });
    if (end != HoldingEnd::Early) return end;
    exportEarly(run, exporter, grouper);
  }
}

// The end of every run, whatever ended it: once the producer and the analysers have handed over
// everything they had (the flow budget may still call for early cycles meanwhile), one last cycle
// exports it. A run that never captured a packet has nothing to export and runs none: no template
// stamped with the clock reaches a collector from an exporter that never exported, and no
// statistics file is written.
void sendLastFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper) {
  PipelineShutdown& shutdown = run.shutdown;
  const auto handedOver = [&] {
    return shutdown.producerFinished() && shutdown.analysersFinished() && !shutdown.exportSocketPending();
  };
  for (;;) {
    shutdown.waitFor([&] { return handedOver() || grouper.flowBudgetReached(); });
    if (handedOver()) break;
    exportEarly(run, exporter, grouper);
  }
  if (run.ledger.packetsCaptured.load() > 0) groupAndSendFlows(run, exporter, grouper);
}

}  // namespace

void sendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper) {
  // Every way out of the sender thread: a replay's producer stops waiting for its cycles.
  const AtScopeExit ended([&run] { run.clock.senderEnded(); });
  QVT_LOG(run.logger, LogLevel::Info, "SENDER", "sendFlows",
          "Sender thread started with id : ", platform::currentThreadId());
  // The holding interval is read afresh for every wait; a run stopped before the first wait
  // ends it at once.
  while (waitExportingEarly(run, exporter, grouper) != HoldingEnd::Stop) {
    groupAndSendFlows(run, exporter, grouper);
  }
  sendLastFlows(run, exporter, grouper);
  QVT_LOG(run.logger, LogLevel::Info, "SENDER", "sendFlows",
          "Stop packet capture is set to true, stopping sender thread.");
}

}  // namespace qvt
