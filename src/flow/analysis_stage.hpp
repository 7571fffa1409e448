// The analyser threads: batches in, flow tables and counts out through the hand-over store.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "capture/capture_stage.hpp"
#include "flow/hand_over.hpp"
#include "run/pipeline_stage.hpp"
#include "run/run_context.hpp"

namespace qvt {

// Thread body of analyser `index`. Ends at once, with an ERROR record, when the run is already
// stopping; otherwise runs the batch loop until the ring is closed and drained. An exception ends
// only this analyser, with an EXCEPTION record. Every way out marks the analyser finished.
void analyse(RunContext& run, std::uint32_t index, CaptureStage& capture, HashMapGrouperSender& grouper);

// The batch loop: takes batches until the ring is closed and drained, and for each hands its four
// tables and its counts over and logs the counts.
void packetAnalysis(RunContext& run, std::uint32_t index, CaptureStage& capture, HashMapGrouperSender& grouper);

// The analysis stage's threads: analysers 0 to analyserThreadCount - 1, in that order.
class AnalysisThreads final : public PipelineStage {
 public:
  AnalysisThreads(CaptureStage& capture, HashMapGrouperSender& grouper) : capture_(capture), grouper_(grouper) {}
  void start(RunContext& run) override;
  void join() override;

 private:
  CaptureStage& capture_;
  HashMapGrouperSender& grouper_;
  std::vector<std::thread> analysers_;
};

}  // namespace qvt
