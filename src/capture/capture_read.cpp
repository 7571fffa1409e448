/*
 * Two bounded reads, one before the packet loop and one after it, follow the same scheme. The
 * handle is made non-blocking, then dispatches alternate with waits of at most one slice until
 * packets are handed over or a deadline on the run's clock passes. The driver's count, compared
 * with what the callback has counted, tells whether a block is still to come.
 */
#include "capture/capture_read.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/capture_device.hpp"

namespace qvt {
namespace {

using Clock = RunClock::Monotonic;

// Both counts wrap at 2^32 alike; the difference is what the driver still holds.
bool stillHeld(std::uint32_t target, const DeliveredCount& delivered) {
  const auto sinceOpen = static_cast<std::uint32_t>(delivered.total - delivered.beforeOpen);
  // The signed difference stays right across a wrap while the counts are less than 2^31 apart:
  // target 3 and sinceOpen 4294967294 give 5, still held; target 3 and sinceOpen 5 give -2,
  // nothing held.
  return static_cast<std::int32_t>(target - sinceOpen) > 0;
}

std::chrono::milliseconds sliceUntil(const RunClock& clock, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonicNow());
  // With 120 ms left the wait is 50 ms, with 20 ms left it is 20; a passed deadline gives 0
  // instead of a negative wait.
  return std::clamp(left, std::chrono::milliseconds{0}, kWaitSlice);
}

}  // namespace

bool queuedPackets(CaptureHandleSlot& slot, pcap_t* handle, std::uint32_t& queued) {
  pcap_stat counters{};
  {
    // Reading the counters updates the library's running totals, which the sender reads too.
    std::lock_guard lock(slot.statsMutex());
    if (pcap_stats(handle, &counters) != 0) return false;
  }
  queued = counters.ps_recv - counters.ps_drop;
  return true;
}

TrialRead trialRead(CaptureHandleSlot& slot, pcap_t* handle, const RunClock& clock, int count, pcap_handler callback,
                    u_char* user, DeliveredCount delivered) {
  TrialRead result;
  std::string errorText;
  if (!slot.setNonBlocking(handle, true, errorText)) {
    result.dispatched = PCAP_ERROR;
    return result;
  }
  const CaptureWaits& waits = clock.captureWaits();
  const Clock::time_point timeout = clock.monotonicNow() + waits.readTimeout;
  const Clock::time_point handOver = timeout + waits.handOverBound();
  for (;;) {
    if (slot.stopRequested()) {
      result.interrupted = true;
      break;
    }
    Clock::time_point deadline = timeout;
    if (clock.monotonicNow() >= timeout) {
      std::uint32_t queued = 0;
      // The deadline is chosen afresh each round, so the extension lasts only while the driver
      // holds packets; otherwise the next check ends the read with dispatched still 0.
      if (queuedPackets(slot, handle, queued) && stillHeld(queued, delivered)) deadline = handOver;
      if (clock.monotonicNow() >= deadline) break;
    }
    if (platform::waitForPackets(handle, sliceUntil(clock, deadline)) == platform::WaitOutcome::Failed) {
      result.dispatched = PCAP_ERROR;
      break;
    }
    const int handed = pcap_dispatch(handle, count, callback, user);
    if (handed == PCAP_ERROR) {
      result.dispatched = PCAP_ERROR;
      break;
    }
    // 0: nothing handed over yet; PCAP_ERROR_BREAK: a stop request, seen at the top.
    if (handed > 0) {
      result.dispatched = handed;
      break;
    }
  }
  if (!slot.setNonBlocking(handle, false, result.blockingError)) result.blockingRestored = false;
  return result;
}

void collectHeldPackets(CaptureHandleSlot& slot, pcap_t* handle, const RunClock& clock, pcap_handler callback,
                        u_char* user, DeliveredCount delivered) {
  std::uint32_t target = 0;
  // Without counters the target equals what was delivered, so the loop below makes one read and
  // ends.
  if (!queuedPackets(slot, handle, target)) target = static_cast<std::uint32_t>(delivered.total - delivered.beforeOpen);
  std::string errorText;
  if (!slot.setNonBlocking(handle, true, errorText)) return;
  const Clock::time_point deadline = clock.monotonicNow() + clock.captureWaits().handOverBound();
  for (;;) {
    const int handed = pcap_dispatch(handle, -1, callback, user);
    if (handed == PCAP_ERROR) break;
    if (!stillHeld(target, delivered) || clock.monotonicNow() >= deadline) break;
    // The target is fixed, so later arrivals do not prolong the loop. It waits only after an empty
    // read; PCAP_ERROR_BREAK goes straight to another read.
    if (handed == 0 && platform::waitForPackets(handle, sliceUntil(clock, deadline)) == platform::WaitOutcome::Failed) {
      break;
    }
  }
  slot.setNonBlocking(handle, false, errorText);
}

}  // namespace qvt
