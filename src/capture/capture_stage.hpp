// The capture side of a run: the producer that reads the interface (or a capture file) and the
// dispatcher that moves its batches to the analysers.
#pragma once

#include "capture/batch_queue.hpp"
#include "capture/batch_ring.hpp"
#include "capture/capture_handle.hpp"
#include "capture/packet_source.hpp"
#include "run/pipeline_stage.hpp"
#include "run/run_context.hpp"

namespace qvt {

struct CaptureStage {
  // From the producer to the dispatcher; one writer, one reader.
  BatchQueue queue;
  // From the dispatcher to the analysers.
  BatchRing ring;
  CaptureHandleSlot captureHandle;
  PacketSource source;
};

// Thread bodies. The producer reads the interface, or the capture file of capture.source.
void startPcap(RunContext& run, CaptureStage& capture);
void dispatch(RunContext& run, CaptureStage& capture);

// The capture stage's threads: the dispatcher, then the producer.
class CaptureThreads final : public PipelineStage {
 public:
  explicit CaptureThreads(CaptureStage& capture) : capture_(capture) {}
  void start(RunContext& run) override;
  void join() override;

 private:
  CaptureStage& capture_;
  std::thread dispatcher_;
  std::thread producer_;
};

// Any thread, any time: ends the capture of an orderly stop (the request is already in
// run.shutdown). The producer then queues what it has read and marks itself finished.
void requestCaptureStop(CaptureStage& capture);

// Once every thread of the run has ended: closes the run's interface (its kernel ring goes with it).
void closeCaptureOfRun(CaptureStage& capture);

// Before the threads of a run start, from the second run on: closes the last run's interface,
// clears its stop request and drops whatever the last run left in the queue and the ring.
void prepareCaptureForRun(CaptureStage& capture);

}  // namespace qvt
