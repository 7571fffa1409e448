// A stage of the pipeline (capture, analysis, export) owns its threads: it starts them, in its
// own order, and joins them. The run starts its stages in the order of the packet's road and
// joins them in the same order.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/logger.hpp"
#include "run/run_context.hpp"

namespace qvt {

class PipelineStage {
 public:
  PipelineStage() = default;
  virtual ~PipelineStage() = default;
  PipelineStage(const PipelineStage&) = delete;
  PipelineStage& operator=(const PipelineStage&) = delete;
  PipelineStage(PipelineStage&&) = delete;
  PipelineStage& operator=(PipelineStage&&) = delete;

  // Starts the stage's threads, each after its "Starting ..." record. A thread that cannot be
  // started ends the run (the request says which); what it would have done for the stages after
  // it is done at once, so that the orderly end still passes through.
  virtual void start(RunContext& run) = 0;
  // Waits for every thread the stage started; the stage can start again for the next run.
  virtual void join() = 0;
};

// One thread of a stage into `slot`; on failure, its ERROR record, `standIn()` and the run's end.
template <typename Body, typename StandIn>
void startStageThread(RunContext& run, std::thread& slot, const char* name, Body body, StandIn standIn) {
  try {
    slot = std::thread(std::move(body));
  } catch (const std::system_error& error) {
    QVT_LOG(run.logger, LogLevel::Error, "MAIN", "startThreads", "Unable to start the ", name,
            " thread : ", error.what());
    standIn();
    run.shutdown.request(RunEnd::failed(std::string("the ") + name + " thread cannot be started."));
  }
}

inline void joinStageThread(std::thread& slot) {
  if (slot.joinable()) slot.join();
}

}  // namespace qvt
