// The counters that cross the stages of a run: each is written by the stage that counts it and
// read by the others, without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvt {

struct RunLedger {
  // Packets the producer took from the interface (its trial read included) or read from the
  // capture file, over the whole run. Written by the producer before it marks itself finished:
  // the sender reads it once the producer has finished, to learn whether the run captured at all.
  std::atomic<std::uint64_t> packetsCaptured{0};

  // Before the threads of a run start.
  void resetForRun() { packetsCaptured.store(0, std::memory_order_relaxed); }
};

}  // namespace qvt
