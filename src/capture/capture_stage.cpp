/*
 * Runs the body of the producer thread, starts and joins the capture threads, and clears the stage
 * between runs. A live producer opens the interface, then loops over its packets, and an exit
 * guard hands over what was read on every return. The dispatcher is started first and can finish
 * only after the producer has been marked finished.
 */
#include "capture/capture_stage.hpp"

#include "capture/capture_file_producer.hpp"
#include "capture/capture_init.hpp"
#include "capture/interface_reader.hpp"
#include "capture/producer.hpp"
#include "platform/capture_device.hpp"
#include "platform/thread_id.hpp"

namespace qvt {
namespace {

// Every way out of the producer thread: what was read reaches the queue, then the dispatcher
// may finish.
class ProducerExit {
 public:
  ProducerExit(RunContext& run, ProducerState<RunClock>& state) : run_(run), state_(state) {}
  // The mark comes last, after the open batch is queued and the count stored, because the
  // dispatcher may finish from then on. An exception must not leave a destructor, so a batch that
  // cannot be queued for want of memory is counted as lost: 120 open packets add 120.
  ~ProducerExit() {
    try {
      closeCurrentBatch(state_);
    } catch (const std::bad_alloc&) {
      state_.packetsLostToMemory += state_.currentBatch ? state_.currentBatch->size() : 0;
    }
    // Follows the catch so that the open batch's loss is in the report.
    reportMemoryLosses(state_);
    run_.ledger.packetsCaptured.store(state_.deliveredPackets);
    run_.shutdown.markProducerFinished();
  }
  ProducerExit(const ProducerExit&) = delete;
  ProducerExit& operator=(const ProducerExit&) = delete;

 private:
  RunContext& run_;
  ProducerState<RunClock>& state_;
};

}  // namespace

void startPcap(RunContext& run, CaptureStage& capture) {
  if (capture.source.kind == PacketSourceKind::CaptureFile) {
    readCaptureFile(run, capture);
    return;
  }
  ProducerState<RunClock> state(run.logger, run.clock, capture.queue, run.settings.capturePeriod);
  // Declared after state, so it is destroyed first, while the state it refers to still exists.
  const ProducerExit exit(run, state);
  QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", "startPcap",
          "Producer started with id : ", platform::currentThreadId());

  const std::string deviceName = platform::captureDeviceName(run.settings.nicName);
  initPacketCapture(run, capture, deviceName, state);
  // Both tests are needed: a failed check can leave a published handle, and a stop before the open
  // leaves none.
  if (run.shutdown.stopPacketCapture()) return;
  if (!capture.captureHandle.get()) return;
  readInterface(run, capture, deviceName, state);
}

void CaptureThreads::start(RunContext& run) {
  QVT_LOG(run.logger, LogLevel::Info, "MAIN", "startThreads", "Starting dispatcher thread.");
  // Without a dispatcher the analysers learn of the end from the ring.
  startStageThread(
      run, dispatcher_, "dispatcher", [&run, this] { dispatch(run, capture_); }, [this] { capture_.ring.close(); });
  QVT_LOG(run.logger, LogLevel::Info, "MAIN", "startThreads", "Starting producer thread.");
  startStageThread(
      run, producer_, "producer", [&run, this] { startPcap(run, capture_); },
      [&run] { run.shutdown.markProducerFinished(); });
}

void CaptureThreads::join() {
  joinStageThread(dispatcher_);
  joinStageThread(producer_);
}

void requestCaptureStop(CaptureStage& capture) { capture.captureHandle.requestStop(); }

// Closes the handle only; the stop request and the carried counters stay until resetForRun.
void closeCaptureOfRun(CaptureStage& capture) { capture.captureHandle.publish(nullptr); }

void prepareCaptureForRun(CaptureStage& capture) {
  capture.captureHandle.resetForRun();
  while (capture.queue.dequeueBatch()) {
  }
  capture.ring.reopen();
}

}  // namespace qvt
