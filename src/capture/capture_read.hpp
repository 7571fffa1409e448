// Reads outside the producer's packet loop: the trial read that tells whether packets arrive at
// all, and the last read of an orderly stop. Linux's memory-mapped capture hands packets over a
// block at a time, when a block fills or when its timeout (the read timeout) expires, and a
// waiting read may never return while no packet comes: these reads are bounded by the run's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "capture/capture_handle.hpp"
#include "platform/pcap_api.hpp"
#include "run/run_clock.hpp"

namespace qvt {

// A wait on the interface is cut into slices so that a stop request is seen within one.
inline constexpr std::chrono::milliseconds kWaitSlice{50};

struct TrialRead {
  // As one pcap_dispatch reports it: packets handed over, 0 when none arrived in time, -1 on error.
  int dispatched = 0;
  // A stop request ended the wait before its time.
  bool interrupted = false;
  // Reads wait again afterwards; when they could not be set back, the library's text.
  bool blockingRestored = true;
  std::string blockingError;
};

// The packets handed to the callback: all of them so far, and those before the handle being read
// was opened (the driver counts from the open).
struct DeliveredCount {
  const std::uint64_t& total;
  std::uint64_t beforeOpen = 0;
};

// Like one pcap_dispatch with `count` and the clock's read timeout. When no packet came within
// the timeout but the driver has counted some, it waits for them to be handed over (up to the
// clock's hand-over bound more).
TrialRead trialRead(CaptureHandleSlot& slot, pcap_t* handle, const RunClock& clock, int count, pcap_handler callback,
                    u_char* user, DeliveredCount delivered);

// After the packet loop has been broken by a stop request: hands every packet the driver had
// counted at that moment to the callback, waiting at most the clock's hand-over bound.
void collectHeldPackets(CaptureHandleSlot& slot, pcap_t* handle, const RunClock& clock, pcap_handler callback,
                        u_char* user, DeliveredCount delivered);

// Packets the driver has queued for this handle since it was opened (received less dropped),
// modulo 2^32 as the library counts them; false when the library cannot tell.
bool queuedPackets(CaptureHandleSlot& slot, pcap_t* handle, std::uint32_t& queued);

}  // namespace qvt
