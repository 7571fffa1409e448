// The capture side of a run: the producer that reads the interface and the dispatcher that
// moves its batches to the analysers.
#pragma once

#include "capture/batch_ring.hpp"
#include "run/run_context.hpp"

namespace qvt {

struct CaptureStage {
  BatchRing ring;
};

// Thread bodies.
void startPcap(RunContext& run, CaptureStage& capture);
void dispatch(RunContext& run, CaptureStage& capture);

// Any thread: ends the capture loop of an orderly stop (the request is already in run.shutdown).
void requestCaptureStop(CaptureStage& capture);

}  // namespace qvt
