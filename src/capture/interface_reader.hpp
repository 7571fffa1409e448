// The producer's packet loop on a live interface, once it is open: reads that wait a bounded time,
// so that a batch closes at its deadline also when no packet comes; and an interface that goes
// away while the run goes on (a driver reset, a re-created virtual interface) is opened again.
#pragma once

#include <string>

#include "capture/capture_stage.hpp"
#include "capture/producer.hpp"
#include "run/run_context.hpp"

namespace qvt {

// Reads capture.captureHandle until a stop request, then hands over what the driver still held.
// When the capture fails while the run goes on, the interface is opened again with a pause that
// grows from the clock's first to its longest reopen pause, with its buffer and filter as at the
// start (no trial read); failed tries are logged at most once a minute.
void readInterface(RunContext& run, CaptureStage& capture, const std::string& deviceName,
                   ProducerState<RunClock>& state);

}  // namespace qvt
