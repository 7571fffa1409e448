#include "capture/capture_stage.hpp"

#include "platform/thread_id.hpp"

namespace qvt {

void startPcap(RunContext& run, CaptureStage&) {
  QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", "startPcap",
          "Producer started with id : ", platform::currentThreadId());
  run.shutdown.markProducerFinished();
}

void dispatch(RunContext& run, CaptureStage&) {
  QVT_LOG(run.logger, LogLevel::Info, "DISPATCHER", "dispatch",
          "Dispatcher started with id : ", platform::currentThreadId());
  run.shutdown.waitFor([&] { return run.shutdown.requested(); });
}

void requestCaptureStop(CaptureStage&) {}

}  // namespace qvt

#include "capture/capture_stats.hpp"

namespace qvt {
CaptureStatsResult readCaptureStats(CaptureStage&, CaptureStatsRecord&, std::string&) {
  return CaptureStatsResult::NoHandle;
}
}  // namespace qvt
