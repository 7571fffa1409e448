// The producer of a replay: reads a capture file through the live producer's packet path, on the
// packets' own time, and ends the run in order at the end of the file.
#pragma once

#include "capture/capture_stage.hpp"
#include "run/run_context.hpp"

namespace qvt {

// Body of the producer thread when capture.source is a capture file. Every packet goes through
// the live callback; the run's clock reads packet time. It waits for the analysers instead of
// letting the ring overwrite a batch, and for the sender's cycle whenever packet time passes a
// holding interval. At the end of the file (or when the library stops reading inside it, or on
// a stop) the open batch is queued and the orderly stop is requested; capture.source tells how
// the file was read.
void readCaptureFile(RunContext& run, CaptureStage& capture);

}  // namespace qvt
