// The analyser threads: batches in, flow tables and counts out through the hand-over store.
#pragma once

#include <cstdint>

#include "capture/capture_stage.hpp"
#include "flow/hand_over.hpp"
#include "run/run_context.hpp"

namespace qvt {

// Thread body of analyser `index`. Ends at once, with an ERROR record, when the run is already
// stopping; otherwise runs the batch loop until the ring is closed and drained. An exception ends
// only this analyser, with an EXCEPTION record. Every way out marks the analyser finished.
void analyse(RunContext& run, std::uint32_t index, CaptureStage& capture, HashMapGrouperSender& grouper);

// The batch loop: takes batches until the ring is closed and drained, and for each hands its four
// tables and its counts over and logs the counts.
void packetAnalysis(RunContext& run, std::uint32_t index, CaptureStage& capture, HashMapGrouperSender& grouper);

}  // namespace qvt
