#include "export/export_stage.hpp"
#include "export/sender_cycle.hpp"
#include "platform/thread_id.hpp"

namespace qvt {
namespace {

// Every way out of the sender thread: a replay's producer stops waiting for its cycles.
class SenderEndedMark {
 public:
  explicit SenderEndedMark(RunClock& clock) : clock_(clock) {}
  ~SenderEndedMark() { clock_.senderEnded(); }
  SenderEndedMark(const SenderEndedMark&) = delete;
  SenderEndedMark& operator=(const SenderEndedMark&) = delete;

 private:
  RunClock& clock_;
};

void exportEarly(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, CaptureStage& capture) {
  QVT_LOG(run.logger, LogLevel::Warning, "SENDER", "sendFlows",
          "Flow budget reached, exporting early. Flows held : ", grouper.heldFlows());
  groupAndSendFlows(run, exporter, grouper, capture, CycleCause::FlowBudget);
}

// One holding interval. Whenever the flows held reach the budget before it ends, a cycle runs at
// once; the interval keeps its end. Returns how the interval ended (never Early).
HoldingEnd waitExportingEarly(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper,
                              CaptureStage& capture) {
  const RunClock::HoldingInterval interval = run.clock.startHoldingInterval(run.settings.flowHoldingDuration);
  for (;;) {
    const HoldingEnd end =
        run.clock.waitHoldingInterval(interval, run.shutdown, [&] { return grouper.flowBudgetReached(); });
    if (end != HoldingEnd::Early) return end;
    exportEarly(run, exporter, grouper, capture);
  }
}

}  // namespace

void sendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, CaptureStage& capture) {
  const SenderEndedMark ended(run.clock);
  QVT_LOG(run.logger, LogLevel::Info, "SENDER", "sendFlows",
          "Sender thread started with id : ", platform::currentThreadId());
  // Sequentially consistent, as every reader of the run's stop flag; it publishes nothing else.
  while (!run.stopPacketCapture.load()) {
    // The holding interval is read afresh for every wait.
    if (waitExportingEarly(run, exporter, grouper, capture) == HoldingEnd::Stop) {
      // The last cycle of an orderly stop comes once the analysers have handed over every table;
      // the flow budget may still call for early ones while they finish.
      for (;;) {
        run.shutdown.waitFor([&] { return run.shutdown.analysersFinished() || grouper.flowBudgetReached(); });
        if (run.shutdown.analysersFinished()) break;
        exportEarly(run, exporter, grouper, capture);
      }
      groupAndSendFlows(run, exporter, grouper, capture);
      QVT_LOG(run.logger, LogLevel::Info, "SENDER", "sendFlows",
              "Stop requested, last flows sent, stopping sender thread.");
      return;
    }
    groupAndSendFlows(run, exporter, grouper, capture);
  }
  QVT_LOG(run.logger, LogLevel::Info, "SENDER", "sendFlows",
          "Stop packet capture is set to true, stopping sender thread.");
}

}  // namespace qvt
