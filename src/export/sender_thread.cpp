#include <chrono>

#include "export/export_stage.hpp"
#include "export/sender_cycle.hpp"
#include "platform/thread_id.hpp"

namespace qvt {
namespace {

using Clock = PipelineShutdown::Clock;

// Now + d seconds, at most the clock's last point; now itself for d <= 0.
Clock::time_point holdingDeadline(Clock::time_point now, std::int32_t seconds) {
  if (seconds <= 0) return now;
  const Clock::duration hold = std::chrono::seconds(seconds);
  if (hold >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + hold;
}

// Waits out one holding interval; true when an orderly stop cut it short or was already asked for.
bool waitHoldingInterval(RunContext& run) {
  const std::int32_t holding = run.settings.flowHoldingDuration;
  if (holding <= 0) return run.shutdown.requested();
  return run.shutdown.waitUntil(holdingDeadline(Clock::now(), holding), [&] { return run.shutdown.requested(); });
}

}  // namespace

void sendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, CaptureStage& capture) {
  QVT_LOG(run.logger, LogLevel::Info, "SENDER", "sendFlows",
          "Sender thread started with id : ", platform::currentThreadId());
  // Sequentially consistent, as every reader of the run's stop flag; it publishes nothing else.
  while (!run.stopPacketCapture.load()) {
    if (waitHoldingInterval(run)) {
      // The last cycle of an orderly stop comes once the analysers have handed over every table.
      run.shutdown.waitFor([&] { return run.shutdown.analysersFinished(); });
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
