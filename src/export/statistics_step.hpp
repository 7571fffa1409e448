// What the sender reports after each export: the statistics file for the host service, the
// running totals and the capture library's receive and drop counts.
#pragma once

#include <cstdint>
#include <string>

#include "export/export_stage.hpp"
#include "flow/hand_over.hpp"
#include "run/run_context.hpp"

namespace qvt {

inline constexpr std::int32_t kStatsFileCount = 20;

// serverHomePath + "QVT/FlowTemp/temp_<index>.txt".
std::string statsFilePath(const std::string& serverHomePath, std::int32_t statsFileIndex);

// The file's one line: flowSent, the packets lost, then totc and ipc, each as the signed 32-bit
// decimal number of its low 32 bits.
std::string statsFileLine(std::uint32_t flowSent, std::uint64_t lost, std::uint64_t totc, std::uint64_t ipc);

// The packets lost since the last statistics step: those of new flows that found no room, those
// of batches overwritten in the ring, and those the capture library dropped since its counters
// were last read (when `read` is Read, run.ledger.captureStats holds this cycle's counters). Takes
// and resets the first two counts.
std::uint64_t packetsLostSinceLastStep(RunContext& run, HashMapGrouperSender& grouper, CaptureStatsResult read);

// Reports the export packets of the cycle that failed, with the platform's reason for the last
// one, then writes the statistics file of exporter.statsFileIndex, logs the totals with `lost`
// and resets them and flowSent. The record and the resets do not depend on the file.
void writeStatistics(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, std::uint64_t lost = 0);

// Logs one read of the capture statistics (already in run.ledger.captureStats when `result` is
// Read) as differences to the last successful read, and keeps it for the next one.
void reportCaptureStats(RunContext& run, CaptureStatsResult result, const std::string& errorText);

// The next file of the rotation: 20 is followed by 1.
constexpr std::int32_t nextStatsFileIndex(std::int32_t statsFileIndex) {
  return statsFileIndex >= kStatsFileCount ? 1 : statsFileIndex + 1;
}

}  // namespace qvt
