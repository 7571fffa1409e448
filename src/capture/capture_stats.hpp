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

// Reads the counters of the open capture. NoHandle when no interface is open; Failed with the
// library's error text otherwise. A replay reports the packets read from its file, none dropped.
CaptureStatsResult readCaptureStats(CaptureStage& capture, CaptureStatsRecord& out, std::string& errorText);

}  // namespace qvt
