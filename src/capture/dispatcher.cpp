#include <algorithm>
#include <chrono>

#include "capture/capture_stage.hpp"
#include "platform/thread_id.hpp"

namespace qvt {
namespace {

// How often a live dispatcher's pause looks whether the producer closed a batch at its bound.
constexpr std::chrono::milliseconds kBoundCheck{20};

// The pause before a drain; true once `captureEnded()` holds. A live run drains every 900 ms, and
// at once after the producer closed a batch at its bound of packets or bytes: a fast link must
// not pile a second of batches up in the queue and pour them into the ring at once, past its
// byte bound. A replay's pause ends with the next batch queued.
template <typename Ended>
bool pauseBeforeDrain(RunContext& run, CaptureStage& capture, Ended captureEnded) {
  if (run.clock.source() == ClockSource::Packets) return run.clock.pauseBeforeDrain(run.shutdown, captureEnded);
  const auto deadline = run.clock.monotonicNow() + RunClock::kDrainPause;
  for (;;) {
    const auto until = std::min(deadline, run.clock.monotonicNow() + kBoundCheck);
    if (run.shutdown.waitUntil(until, captureEnded)) return true;
    if (until == deadline || capture.queue.takeClosedAtBound()) return false;
  }
}

}  // namespace

void dispatch(RunContext& run, CaptureStage& capture) {
  QVT_LOG(run.logger, LogLevel::Info, "DISPATCHER", "dispatch",
          "Dispatcher started with id : ", platform::currentThreadId());
  const auto captureEnded = [&] { return run.shutdown.requested() && run.shutdown.producerFinished(); };
  for (;;) {
    // Measured from the start of the pause: a cycle is 900 ms plus the drain, or less after a
    // batch closed at its bound.
    const bool ending = pauseBeforeDrain(run, capture, captureEnded);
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
