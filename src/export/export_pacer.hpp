// The pace at which a cycle's export packets leave: evenly, at the run's export rate, so that a
// collector that reads one datagram after another keeps up. Only the sender thread waits here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "run/pipeline_shutdown.hpp"

namespace qvt {

struct PacingPlan {
  double packetsPerSecond = 0;  // 0: as fast as they go
  bool raised = false;          // faster than the export rate, to end within the allowed time
};

// At `rate` packets per second (0 or less: unpaced), unless `packets` would then take longer than
// `allowedSeconds` (0 or less: no limit); then at the pace that ends them in that time.
PacingPlan planPacing(std::int32_t rate, std::size_t packets, double allowedSeconds);

class ExportPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // The pacer's time and its wait: a wait may end early (when the run stops), and returns whether
  // it did.
  struct Timing {
    std::function<Clock::time_point()> now;
    std::function<bool(Clock::time_point)> waitUntil;
  };
  // After a stop request the rest of a cycle leaves within this time, so that a stop never waits
  // for half a long holding interval.
  static constexpr double kStopAllowanceSeconds = 5.0;

  // Unpaced until a cycle starts.
  ExportPacer() = default;

  // The cycle's `packets`, paced by `plan`. `stopRequested` tells when the rest must hurry.
  void startCycle(const PacingPlan& plan, std::size_t packets, Timing timing, std::function<bool()> stopRequested);
  // Back to unpaced.
  void endCycle();

  // Waits until the next packet may leave; returns how many of the next `wanted` may leave now,
  // at least 1, and counts them as gone.
  std::size_t admit(std::size_t wanted);

 private:
  Clock::time_point dueAt(std::size_t index) const;
  void hurry(Clock::time_point now);

  bool paced_ = false;
  bool hurried_ = false;
  double interval_ = 0;  // seconds between two packets
  std::size_t packets_ = 0;
  std::size_t admitted_ = 0;
  // The schedule: packet `from_ + k` is due at start_ + k * interval_.
  Clock::time_point start_;
  std::size_t from_ = 0;
  // Packets admitted at one wake-up at most: a slice of about half a millisecond, so that a high
  // rate does not cost one wait per packet.
  std::size_t slice_ = 1;
  Timing timing_;
  std::function<bool()> stopRequested_;
};

// The monotonic clock, and a wait that a stop request ends early; once a stop was requested, a
// plain sleep (the hurried schedule is short).
ExportPacer::Timing stoppableTiming(PipelineShutdown& shutdown);

}  // namespace qvt
