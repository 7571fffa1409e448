#include "capture/interface_reader.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "capture/capture_init.hpp"
#include "capture/capture_read.hpp"
#include "platform/capture_device.hpp"

namespace qvt {
namespace {

using Monotonic = RunClock::Monotonic;

// Failed tries to open the interface again are reported at most this often.
constexpr std::chrono::seconds kRetryReportInterval{60};

enum class ReadEnd { Stopped, Failed };

// Non-blocking reads with bounded waits between them: pcap_loop would wait for as long as no
// packet comes (Linux's memory-mapped capture has no read timeout), and the open batch with it.
ReadEnd readUntilStopOrFailure(CaptureHandleSlot& slot, pcap_t* handle, ProducerState<RunClock>& state,
                               std::string& errorText) {
  if (!slot.setNonBlocking(handle, true, errorText)) return ReadEnd::Failed;
  auto* user = reinterpret_cast<u_char*>(&state);
  for (;;) {
    if (slot.stopRequested()) return ReadEnd::Stopped;
    const int handed = pcap_dispatch(handle, -1, &onPacket<RunClock>, user);
    if (handed == PCAP_ERROR) {
      errorText = pcap_geterr(handle);
      return ReadEnd::Failed;
    }
    closeBatchIfDue(state);
    // More may be waiting; PCAP_ERROR_BREAK is a stop request, seen at the top.
    if (handed != 0) continue;
    // The batch deadline is in whole seconds: a slice's wait closes it within the slice.
    if (platform::waitForPackets(handle, kWaitSlice) == platform::WaitOutcome::Failed) {
      errorText = "waiting for packets failed";
      return ReadEnd::Failed;
    }
  }
}

// Sleeps `pause`, less when the capture is asked to stop; false then.
bool pauseUnlessStopped(RunContext& run, CaptureHandleSlot& slot, std::chrono::milliseconds pause) {
  const auto stopping = [&] { return slot.stopRequested() || run.shutdown.requested(); };
  const Monotonic::time_point end = run.clock.monotonicNow() + pause;
  while (!stopping()) {
    const Monotonic::time_point now = run.clock.monotonicNow();
    if (now >= end) return true;
    // A capture stop without a pipeline stop notifies nobody: seen within a slice.
    run.shutdown.waitUntil(std::min(end, now + kWaitSlice), stopping);
  }
  return false;
}

// The reopened handle, or null once the capture is asked to stop.
pcap_t* reopenInterface(RunContext& run, CaptureHandleSlot& slot, const std::string& deviceName) {
  const CaptureWaits& waits = run.clock.captureWaits();
  std::chrono::milliseconds pause = waits.firstReopenPause;
  std::optional<Monotonic::time_point> lastReport;
  std::uint64_t failedTries = 0;
  for (;;) {
    if (!pauseUnlessStopped(run, slot, pause)) return nullptr;
    std::string errorText;
    if (pcap_t* handle = openInterface(run, deviceName, UnusableDeviceRecord::Quiet, errorText)) {
      // A name can come back as another kind of interface (a tun device in place of a veth): its
      // frames could not be analysed, so it is one more failed try.
      const int linkType = pcap_datalink(handle);
      if (linkType == DLT_EN10MB) return handle;
      const char* name = pcap_datalink_val_to_name(linkType);
      errorText = std::string("its link type is not Ethernet : ") + (name ? name : std::to_string(linkType));
      pcap_close(handle);
    }
    ++failedTries;
    const Monotonic::time_point now = run.clock.monotonicNow();
    if (!lastReport || now - *lastReport >= kRetryReportInterval) {
      QVT_LOG(run.logger, LogLevel::Warning, "PRODUCER", "capturePkt",
              "Unable to resume packet capture on : ", deviceName, ", error buffer is : ", errorText,
              ", tries so far : ", failedTries);
      lastReport = now;
    }
    pause = std::min(pause * 2, waits.longestReopenPause);
  }
}

}  // namespace

void readInterface(RunContext& run, CaptureStage& capture, const std::string& deviceName,
                   ProducerState<RunClock>& state) {
  CaptureHandleSlot& slot = capture.captureHandle;
  pcap_t* handle = slot.get();
  // Packets of the handles before this one, which the driver of this one has not counted.
  std::uint64_t deliveredBeforeOpen = 0;
  if (!slot.stopRequested()) {
    QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", "capturePkt", "Packet capture started.");
    run.captureStarted.store(true);
    for (;;) {
      std::string errorText;
      if (readUntilStopOrFailure(slot, handle, state, errorText) == ReadEnd::Stopped) break;
      // The interface went away or failed: say why, then get it back.
      QVT_LOG(run.logger, LogLevel::Error, "PRODUCER", "capturePkt", "Packet capture ended with error : ", errorText);
      closeBatchIfDue(state);
      pcap_t* reopened = reopenInterface(run, slot, deviceName);
      if (!reopened) return;
      slot.replace(reopened);
      handle = reopened;
      deliveredBeforeOpen = state.deliveredPackets;
      QVT_LOG(run.logger, LogLevel::Warning, "PRODUCER", "capturePkt", "Packet capture resumed on : ", deviceName);
    }
  }
  collectHeldPackets(slot, handle, run.clock, &onPacket<RunClock>, reinterpret_cast<u_char*>(&state),
                     DeliveredCount{state.deliveredPackets, deliveredBeforeOpen});
}

}  // namespace qvt
