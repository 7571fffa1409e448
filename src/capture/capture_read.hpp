// Reads outside the producer's packet loop: the trial read that tells whether packets arrive at
// all, and the last read of an orderly stop. Linux's memory-mapped capture hands packets over a
// block at a time, when a block fills or when its timeout (the read timeout) expires, and a
// waiting read may never return while no packet comes: these reads are bounded by the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "capture/capture_handle.hpp"
#include "platform/pcap_api.hpp"

namespace qvt {

// The read timeout given to the library, and how long the trial read waits for a first packet.
inline constexpr std::chrono::milliseconds kReadTimeout{5000};
// How long the driver may keep packets it has counted before handing them over: a block that was
// current at one expiry of its timer is handed over at the next.
inline constexpr std::chrono::milliseconds kHandOverBound{2 * 5000 + 500};

struct TrialRead {
  // As one pcap_dispatch reports it: packets handed over, 0 when none arrived in time, -1 on error.
  int dispatched = 0;
  // A stop request ended the wait before its time.
  bool interrupted = false;
  // Reads wait again afterwards; when they could not be set back, the library's text.
  bool blockingRestored = true;
  std::string blockingError;
};

// Like one pcap_dispatch with `count` and the read timeout. When no packet came within the
// timeout but the driver has counted some, it waits for them to be handed over (up to
// kHandOverBound more). `delivered` is the number of packets handed to the callback so far.
TrialRead trialRead(CaptureHandleSlot& slot, pcap_t* handle, int count, pcap_handler callback, u_char* user,
                    const std::uint64_t& delivered);

// After the packet loop has been broken by a stop request: hands every packet the driver had
// counted at that moment to the callback, waiting at most kHandOverBound.
void collectHeldPackets(CaptureHandleSlot& slot, pcap_t* handle, pcap_handler callback, u_char* user,
                        const std::uint64_t& delivered);

// Packets the driver has queued for this handle since it was opened (received less dropped),
// modulo 2^32 as the library counts them; false when the library cannot tell.
bool queuedPackets(CaptureHandleSlot& slot, pcap_t* handle, std::uint32_t& queued);

}  // namespace qvt
