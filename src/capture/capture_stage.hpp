// The capture side of a run: the producer that reads the interface and the dispatcher that
// moves its batches to the analysers.
#pragma once

#include "run/run_context.hpp"

namespace qvt {

struct CaptureStage {};

// Thread bodies.
void startPcap(RunContext& run, CaptureStage& capture);
void dispatch(RunContext& run, CaptureStage& capture);

// Any thread: ends the capture loop of an orderly stop (the request is already in run.shutdown).
void requestCaptureStop(CaptureStage& capture);

}  // namespace qvt
