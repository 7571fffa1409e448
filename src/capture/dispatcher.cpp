#include "capture/capture_stage.hpp"
#include "platform/thread_id.hpp"

namespace qvt {

void dispatch(RunContext& run, CaptureStage& capture) {
  QVT_LOG(run.logger, LogLevel::Info, "DISPATCHER", "dispatch",
          "Dispatcher started with id : ", platform::currentThreadId());
  const auto captureEnded = [&] { return run.shutdown.requested() && run.shutdown.producerFinished(); };
  for (;;) {
    // Measured from the start of the pause: a cycle is 900 ms plus the drain (in a replay, the
    // pause ends with the next batch queued).
    const bool ending = run.clock.pauseBeforeDrain(run.shutdown, captureEnded);
    // One ring lock per batch, never across a dequeue.
    while (std::unique_ptr<PacketBatch> batch = capture.queue.dequeueBatch()) {
      const std::size_t lost = capture.ring.putBatch(std::move(batch));
      if (lost > 0) {
        run.ledger.overwrittenPackets.fetch_add(lost, std::memory_order_relaxed);
        QVT_LOG(run.logger, LogLevel::Warning, "DISPATCHER", "dispatch",
                "Batch ring full, the oldest waiting batch was overwritten. Packets lost : ", lost);
      }
    }
    // The producer queued its last batch before it marked itself finished: the drain above took it.
    if (ending) {
      capture.ring.close();
      return;
    }
  }
}

}  // namespace qvt
