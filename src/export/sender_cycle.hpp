// One export cycle of the sender thread.
#pragma once

#include "capture/capture_stage.hpp"
#include "export/export_stage.hpp"
#include "flow/hand_over.hpp"
#include "run/run_context.hpp"

namespace qvt {

// Takes every table handed over since the last cycle, merges them per kind, sends both templates
// and the data packets of the four kinds, then writes the statistics file, logs the totals and
// the capture statistics. Runs outside every lock but the stats lock of its statistics step.
void groupAndSendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, CaptureStage& capture);

}  // namespace qvt
