// The capture library's receive and drop counters, read by the sender once per cycle through the
// run's ledger.
#pragma once

#include <cstdint>
#include <string>

#include "run/run_ledger.hpp"

namespace qvt {

struct CaptureStage;

// Reads the counters of the open capture. NoHandle when no interface is open; Failed with the
// library's error text otherwise. A replay reports the packets read from its file, none dropped.
CaptureStatsResult readCaptureStats(CaptureStage& capture, CaptureStatsRecord& out, std::string& errorText);

// Before the threads of a run start: the ledger reads the counters of `capture` from then on.
void installCaptureStatsReader(RunLedger& ledger, CaptureStage& capture);

}  // namespace qvt
