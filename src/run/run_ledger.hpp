// The counters that cross the stages of a run, in one place: each is written by the stage that
// counts it and read by the others, and by the host, without a lock of the pipeline.
//
//   capture   packetsCaptured (producer), overwrittenPackets (dispatcher), and the capture
//             library's own counters, read through the reader the capture stage installs
//   analysis  flowSent, set to 0 as each analyser starts
//   export    flowSent, the capture statistics last reported, the export totals
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "run/run_counters.hpp"

namespace qvt {

// The capture library's receive and drop counters.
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

// What a run exported, for the host's report at its end and its counters meanwhile: the sender
// adds, any thread reads.
struct ExportTotals {
  RelaxedCount datagramsSent;    // export packets that left without a report of refusal
  RelaxedCount datagramsFailed;  // the others
  RelaxedCount flowsExported;    // data records sent, as the statistics step counts them
  RelaxedCount cycles;           // statistics steps, one per export cycle
  RelaxedCount packetsLost;      // the statistics steps' packets lost, and those no analyser took
};

class RunLedger {
 public:
  // The capture side's reader of the capture library's counters: NoHandle when no capture is
  // open, Failed with the library's text.
  using CaptureStatsReader = CaptureStatsResult (*)(void* source, CaptureStatsRecord& out, std::string& errorText);

  // Packets the producer took from the interface (its trial read included) or read from the
  // capture file, over the whole run. Written by the producer before it marks itself finished:
  // the sender reads it once the producer has finished, to learn whether the run captured at all.
  std::atomic<std::uint64_t> packetsCaptured{0};
  // Packets of batches the full ring overwrote, since the sender's last statistics step: the
  // dispatcher adds, the sender takes. A sum; it orders nothing: relaxed.
  std::atomic<std::uint64_t> overwrittenPackets{0};
  // Packets and IP packets the analysers counted over the whole run: each analyser adds its
  // batch's once the batch is done; a host reads them at any time. Sums: relaxed.
  RelaxedCount analysedPackets;
  RelaxedCount analysedIpPackets;
  // NetFlow data records sent since the sender's last statistics step: the sender adds and
  // resets, each analyser sets it to 0 as it starts.
  std::atomic<std::uint32_t> flowSent{0};
  // The sender's only: the capture library's counters as the last cycle read them and as the
  // last successful read left them (zero at the run's start).
  CaptureStatsRecord captureStats;
  CaptureStatsRecord lastCaptureStats;
  ExportTotals exported;

  // Before the threads of a run start, by the stage that can read the counters.
  void installCaptureStatsReader(CaptureStatsReader reader, void* source) {
    captureStatsReader_ = reader;
    captureStatsSource_ = source;
  }
  // The sender, once a cycle.
  CaptureStatsResult readCaptureStats(CaptureStatsRecord& out, std::string& errorText) const {
    return captureStatsReader_ ? captureStatsReader_(captureStatsSource_, out, errorText)
                               : CaptureStatsResult::NoHandle;
  }

  std::uint64_t takeOverwrittenPackets() { return overwrittenPackets.exchange(0, std::memory_order_relaxed); }

  // Every count, each read on its own without a lock: for a host that watches a run (flowsHeld,
  // which the hand-over store keeps, is left for the caller).
  RunCounters counters() const {
    RunCounters now;
    now.packetsCaptured = analysedPackets;
    now.ipPackets = analysedIpPackets;
    now.packetsLost = exported.packetsLost;
    now.flowsExported = exported.flowsExported;
    now.datagramsSent = exported.datagramsSent;
    now.datagramsFailed = exported.datagramsFailed;
    now.cycles = exported.cycles;
    return now;
  }

  // Before the threads of a run start: every count from zero, the reader kept.
  void resetForRun() {
    packetsCaptured.store(0, std::memory_order_relaxed);
    overwrittenPackets.store(0, std::memory_order_relaxed);
    flowSent.store(0, std::memory_order_relaxed);
    analysedPackets.reset();
    analysedIpPackets.reset();
    captureStats = {};
    lastCaptureStats = {};
    exported = {};
  }

 private:
  CaptureStatsReader captureStatsReader_ = nullptr;
  void* captureStatsSource_ = nullptr;
};

}  // namespace qvt
