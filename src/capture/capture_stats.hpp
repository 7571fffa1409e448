// The capture library's receive and drop counters, read by the sender once per cycle.
#pragma once

#include <cstdint>
#include <string>

namespace qvt {

struct CaptureStage;

struct CaptureStatsRecord {
  std::uint32_t received = 0;
  std::uint32_t dropped = 0;
  std::uint32_t interfaceDropped = 0;
};

enum class CaptureStatsResult { Read, NoHandle, Failed };

// Packets the capture library dropped between two reads of its counters, which are 32 bits and
// wrap: so does the difference.
inline std::uint32_t captureDropsSince(const CaptureStatsRecord& last, const CaptureStatsRecord& now) {
  return static_cast<std::uint32_t>(now.dropped - last.dropped);
}

// Reads the counters of the open capture. NoHandle when no interface is open; Failed with the
// library's error text otherwise. A replay reports the packets read from its file, none dropped.
CaptureStatsResult readCaptureStats(CaptureStage& capture, CaptureStatsRecord& out, std::string& errorText);

}  // namespace qvt
