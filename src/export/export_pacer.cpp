/*
 * Spreads a cycle's packets over time on a schedule computed from a start point and an interval,
 * so that a late wake-up does not shift the packets after it. planPacing picks the rate,
 * startCycle sets the schedule, and the sender then calls admit until its packets are gone. A stop
 * request replaces the schedule once, through hurry, for the packets still left.
 */
#include "export/export_pacer.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace qvt {
namespace {
constexpr double kSliceSeconds = 0.0005;

// At 9000 packets per second the quotient is 4.5, so four leave per wake-up; at 1000 it is 0.5,
// and the minimum of 1 keeps admit moving.
std::size_t sliceFor(double interval) {
  if (interval <= 0) return 1;
  return std::max<std::size_t>(1, static_cast<std::size_t>(kSliceSeconds / interval));
}
}  // namespace

PacingPlan planPacing(std::int32_t rate, std::size_t packets, double allowedSeconds) {
  if (rate <= 0 || packets == 0) return {};
  PacingPlan plan{static_cast<double>(rate), false};
  // 1000 packets at rate 100 would take 10 seconds; with 5 allowed, the pace becomes 200 per
  // second.
  if (allowedSeconds > 0 && static_cast<double>(packets) / plan.packetsPerSecond > allowedSeconds) {
    plan.packetsPerSecond = static_cast<double>(packets) / allowedSeconds;
    plan.raised = true;
  }
  return plan;
}

void ExportPacer::startCycle(const PacingPlan& plan, std::size_t packets, Timing timing,
                             std::function<bool()> stopRequested) {
  // The reset comes first, so an unpaced plan also starts without the last cycle's counts and
  // callbacks.
  endCycle();
  if (plan.packetsPerSecond <= 0) return;
  paced_ = true;
  interval_ = 1.0 / plan.packetsPerSecond;
  packets_ = packets;
  timing_ = std::move(timing);
  stopRequested_ = std::move(stopRequested);
  start_ = timing_.now();
  slice_ = sliceFor(interval_);
  if (stopRequested_()) hurry(start_);
}

void ExportPacer::endCycle() {
  paced_ = false;
  hurried_ = false;
  packets_ = 0;
  admitted_ = 0;
  from_ = 0;
  timing_ = {};
  stopRequested_ = {};
}

ExportPacer::Clock::time_point ExportPacer::dueAt(std::size_t index) const {
  // The subtraction is unsigned: `index` must not lie below `from_`. admit keeps to this, as
  // `from_` is only ever 0 or an earlier `admitted_`.
  const double after = static_cast<double>(index - from_) * interval_;
  return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(after));
}

// The rest of the cycle within the stop's allowance, from now.
void ExportPacer::hurry(Clock::time_point now) {
  hurried_ = true;
  // At least 1, so that admitting more than the announced packets cannot divide by zero.
  const std::size_t left = packets_ > admitted_ ? packets_ - admitted_ : 1;
  const double hurriedInterval = kStopAllowanceSeconds / static_cast<double>(left);
  // Hurrying never slows a cycle: at 10 ms per packet, 100 left would get 50 ms each and keep
  // their pace, while 1000 left go to 5 ms.
  if (hurriedInterval >= interval_) return;
  interval_ = hurriedInterval;
  start_ = now;
  from_ = admitted_;
  slice_ = sliceFor(interval_);
}

std::size_t ExportPacer::admit(std::size_t wanted) {
  if (wanted == 0) return 0;
  if (!paced_) {
    admitted_ += wanted;
    return wanted;
  }
  // The last packet of the slice sets the wake-up, so that a slice leaves together.
  const std::size_t slice = std::min(wanted, slice_);
  const Clock::time_point due = dueAt(admitted_ + slice - 1);
  Clock::time_point now = timing_.now();
  if (now < due) {
    timing_.waitUntil(due);
    now = timing_.now();
  }
  // Tested after the wait, which a stop may have cut short. The slice already chosen then leaves
  // at once, and the new schedule counts from it.
  if (!hurried_ && stopRequested_()) hurry(now);
  // Packets due by now leave together, also those a late wake-up let fall behind.
  std::size_t ready = slice;
  while (ready < wanted && dueAt(admitted_ + ready) <= now) ++ready;
  // With 1 ms between packets and a slice of one, waking 3 ms late admits four, if that many are
  // wanted.
  admitted_ += ready;
  return ready;
}

// Keeps a reference to `shutdown`, which must outlive the timing. After a request the stoppable
// wait's condition is already true, so only a plain sleep still spaces the packets.
ExportPacer::Timing stoppableTiming(PipelineShutdown& shutdown) {
  return {[] { return ExportPacer::Clock::now(); },
          [&shutdown](ExportPacer::Clock::time_point until) {
            if (shutdown.requested()) {
              std::this_thread::sleep_until(until);
              return true;
            }
            return shutdown.waitUntil(until, [&] { return shutdown.requested(); });
          }};
}

}  // namespace qvt
