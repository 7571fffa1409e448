// The export side of a run: the exporter socket and the sender thread.
#pragma once

#include "capture/capture_stage.hpp"
#include "flow/hand_over.hpp"
#include "run/run_context.hpp"

namespace qvt {

struct ExportStage {};

// Opens the exporter socket for the collector of the settings.
void udpInitialize(RunContext& run, ExportStage& exporter);
void closeExportSocket(ExportStage& exporter);

// Thread body of the sender.
void sendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, CaptureStage& capture);

}  // namespace qvt
