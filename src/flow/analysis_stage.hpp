// The analyser threads: batches in, flow tables and counts out through the hand-over store.
#pragma once

#include <cstdint>

#include "capture/capture_stage.hpp"
#include "flow/hand_over.hpp"
#include "run/run_context.hpp"

namespace qvt {

// Thread body of analyser `index`.
void analyse(RunContext& run, std::uint32_t index, CaptureStage& capture, HashMapGrouperSender& grouper);

}  // namespace qvt
