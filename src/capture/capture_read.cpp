#include "capture/capture_read.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/capture_device.hpp"

namespace qvt {
namespace {

using Clock = std::chrono::steady_clock;

// A wait is cut into slices so that a stop request is seen within one.
constexpr std::chrono::milliseconds kWaitSlice{50};

// Both counts wrap at 2^32 alike; the difference is what the driver still holds.
bool stillHeld(std::uint32_t target, std::uint64_t delivered) {
  return static_cast<std::int32_t>(target - static_cast<std::uint32_t>(delivered)) > 0;
}

std::chrono::milliseconds sliceUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

TrialRead trialRead(CaptureHandleSlot& slot, pcap_t* handle, int count, pcap_handler callback, u_char* user,
                    const std::uint64_t& delivered) {
  TrialRead result;
  std::string errorText;
  if (!platform::setNonBlocking(handle, true, errorText)) {
    result.dispatched = PCAP_ERROR;
    return result;
  }
  const Clock::time_point timeout = Clock::now() + kReadTimeout;
  const Clock::time_point handOver = timeout + kHandOverBound;
  const std::uint64_t before = delivered;
  for (;;) {
    if (slot.stopRequested()) {
      result.interrupted = true;
      break;
    }
    Clock::time_point deadline = timeout;
    if (Clock::now() >= timeout) {
      std::uint32_t queued = 0;
      if (queuedPackets(slot, handle, queued) && stillHeld(queued, before)) deadline = handOver;
      if (Clock::now() >= deadline) break;
    }
    if (platform::waitForPackets(handle, sliceUntil(deadline)) == platform::WaitOutcome::Failed) {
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
  if (!platform::setNonBlocking(handle, false, result.blockingError)) result.blockingRestored = false;
  return result;
}

void collectHeldPackets(CaptureHandleSlot& slot, pcap_t* handle, pcap_handler callback, u_char* user,
                        const std::uint64_t& delivered) {
  std::uint32_t target = 0;
  if (!queuedPackets(slot, handle, target)) target = static_cast<std::uint32_t>(delivered);
  std::string errorText;
  if (!platform::setNonBlocking(handle, true, errorText)) return;
  const Clock::time_point deadline = Clock::now() + kHandOverBound;
  for (;;) {
    const int handed = pcap_dispatch(handle, -1, callback, user);
    if (handed == PCAP_ERROR) break;
    if (!stillHeld(target, delivered) || Clock::now() >= deadline) break;
    if (handed == 0 && platform::waitForPackets(handle, sliceUntil(deadline)) == platform::WaitOutcome::Failed) break;
  }
  platform::setNonBlocking(handle, false, errorText);
}

}  // namespace qvt
