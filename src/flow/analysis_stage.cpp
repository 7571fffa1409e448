#include "flow/analysis_stage.hpp"

#include <string>

#include "platform/thread_id.hpp"

namespace qvt {

void analyse(RunContext& run, std::uint32_t index, CaptureStage&, HashMapGrouperSender&) {
  if (run.stopPacketCapture.load()) {
    QVT_LOG(run.logger, LogLevel::Error, "ANALYSER", "analyse",
            "Stopping analysis thread as stopPacketCapture is set to TRUE.");
  } else {
    run.flowSent.store(0);
    QVT_LOG(run.logger, LogLevel::Info, "ANALYSER " + std::to_string(index), "packetAnalysis",
            "Analyser thread started with id : ", platform::currentThreadId());
  }
  run.shutdown.markAnalyserFinished();
}

}  // namespace qvt
