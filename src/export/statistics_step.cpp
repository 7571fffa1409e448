#include "export/statistics_step.hpp"

#include <cstdio>

#include "platform/held_folder.hpp"
#include "platform/socket_error.hpp"

namespace qvt {
namespace {
constexpr const char* kCycleFunction = "HashMapGrouperSender::groupAndSendFlows";

// The low 32 bits read as a signed number, as "%d" of a 32-bit int shows them.
std::int32_t low32Signed(std::uint64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

std::string failureReason(const SendResult& result) {
  switch (result.outcome) {
    case SendOutcome::NotOpen:
      return "the exporter socket is not open";
    case SendOutcome::NoCollector:
      return "no usable collector address";
    case SendOutcome::Sent:
    case SendOutcome::Refused:
    case SendOutcome::Failed:
      break;
  }
  return result.systemError != 0 ? platform::socketErrorText(result.systemError) : "sent only in part";
}

// The first failed packets of a cycle have a record each; the platform's reason comes once a
// cycle, with the count, so that a collector that refuses every packet does not double the
// records. Past the packets with a record of their own, one WARNING counts the others. With
// several collectors, each one's share comes with its name, and its records sent in an INFO
// record of its own.
void reportFailures(RunContext& run, std::uint32_t failedSends, const SendResult& lastFailedSend,
                    const std::string& collector) {
  if (failedSends == 0) return;
  const std::string named = collector.empty() ? std::string() : ", collector : " + collector;
  if (failedSends > ExportStage::kFailedSendsWithARecord) {
    QVT_LOG(run.logger, LogLevel::Warning, "SENDER", kCycleFunction,
            "Export packets that failed in this cycle without a record of their own : ",
            failedSends - ExportStage::kFailedSendsWithARecord, ", last error : ", failureReason(lastFailedSend),
            named);
  } else {
    QVT_LOG(run.logger, LogLevel::Error, "SENDER", kCycleFunction,
            "Export packets that failed in this cycle : ", failedSends,
            ", last reason : ", failureReason(lastFailedSend), named);
  }
}

void reportFailedSends(RunContext& run, ExportStage& exporter) {
  const std::size_t count = exporter.destinationCount();
  if (count > 1) {
    for (std::size_t d = 0; d < count; ++d) {
      const ExportDestination& destination = exporter.destinations[d];
      QVT_LOG(run.logger, LogLevel::Info, "SENDER", kCycleFunction, "Collector ", destination.name, " : flowSent-> ",
              destination.recordsSent, " failed packets-> ", destination.failedSends);
      reportFailures(run, destination.failedSends, destination.lastFailedSend, destination.name);
    }
  } else {
    reportFailures(run, exporter.failedSends, exporter.lastFailedSend, {});
  }
  for (ExportDestination& destination : exporter.destinations) {
    destination.failedSends = 0;
    destination.lastFailedSend = {};
    destination.recordsSent = 0;
  }
  exporter.failedSends = 0;
  exporter.lastFailedSend = {};
}
// A folder of the work folder, reached without following a link. Whatever stands in its place (a
// link, a file, nothing: the home's owner may have swapped QVT while the run goes on) is named,
// removed as an entry, and the folder made afresh, so that no statistics file lands elsewhere.
platform::HeldFolder workFolder(RunContext& run, const platform::HeldFolder& parent, const char* name,
                                const std::string& path) {
  platform::OpenRefusal refusal = platform::OpenRefusal::None;
  platform::HeldFolder folder = parent.openFolder(name, refusal);
  if (folder.isOpen() || refusal == platform::OpenRefusal::SystemError) return folder;
  QVT_LOG(run.logger, LogLevel::Warning, "SENDER", kCycleFunction, "The work folder is ",
          platform::refusalText(refusal), ", made afresh : ", path);
  parent.removeTree(name);
  parent.makeFolder(name);
  return parent.openFolder(name, refusal);
}

// A fresh statistics file in QVT/FlowTemp, never written through a link; null when it cannot be made.
std::FILE* openStatisticsFile(RunContext& run, std::int32_t statsFileIndex) {
  const platform::HeldFolder qvt = workFolder(run, run.home, "QVT", run.serverHomePath + "QVT");
  const platform::HeldFolder flowTemp = workFolder(run, qvt, "FlowTemp", run.serverHomePath + "QVT/FlowTemp");
  platform::OpenRefusal refusal = platform::OpenRefusal::None;
  return flowTemp.createFresh("temp_" + std::to_string(statsFileIndex) + ".txt", refusal);
}
}  // namespace

std::string statsFilePath(const std::string& serverHomePath, std::int32_t statsFileIndex) {
  return serverHomePath + "QVT/FlowTemp/temp_" + std::to_string(statsFileIndex) + ".txt";
}

std::string statsFileLine(std::uint32_t flowSent, std::uint64_t lost, std::uint64_t totc, std::uint64_t ipc) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%d,%d,%d,%d", low32Signed(flowSent), low32Signed(lost),
                                   low32Signed(totc), low32Signed(ipc));
  return std::string(line, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::uint64_t packetsLostSinceLastStep(RunContext& run, HashMapGrouperSender& grouper, CaptureStatsResult read) {
  RunLedger& ledger = run.ledger;
  std::uint64_t lost = grouper.takeNoRoomPackets() + ledger.takeOverwrittenPackets();
  if (read == CaptureStatsResult::Read) lost += captureDropsSince(ledger.lastCaptureStats, ledger.captureStats);
  return lost;
}

void writeStatistics(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper, std::uint64_t lost) {
  reportFailedSends(run, exporter);
  const std::string path = statsFilePath(run.serverHomePath, exporter.statsFileIndex);
  std::FILE* file = openStatisticsFile(run, exporter.statsFileIndex);
  if (file == nullptr) {
    QVT_LOG(run.logger, LogLevel::Error, "SENDER", kCycleFunction, "Unable to open the statistics file : ", path);
  }

  bool written = true;
  // Under statsLock: the record, the file line and the resets see one set of totals, and no
  // analyser adds to them in between.
  grouper.withStatsLocked([&](PacketCounts& counts) {
    // Relaxed: only this thread adds to flowSent while the pipeline runs.
    const std::uint32_t flowSent = run.ledger.flowSent.load(std::memory_order_relaxed);
    QVT_LOG(run.logger, LogLevel::Info, "SENDER", kCycleFunction, "Current stats : flowSent-> ", flowSent,
            " flowDrop-> ", lost, " totc-> ", counts.totc, " ipc-> ", counts.ipc, " totalBytes->", counts.totalBytes);
    if (file != nullptr) {
      const std::string line = statsFileLine(flowSent, lost, counts.totc, counts.ipc);
      written = std::fputs(line.c_str(), file) >= 0;
    }
    run.ledger.exported.packetsLost += lost;
    counts = PacketCounts{};
    run.ledger.flowSent.store(0, std::memory_order_relaxed);
    run.ledger.exported.flowsExported += flowSent;
    ++run.ledger.exported.cycles;
  });

  if (file == nullptr) return;
  if (std::fclose(file) != 0) written = false;
  if (!written) {
    QVT_LOG(run.logger, LogLevel::Error, "SENDER", kCycleFunction, "Unable to write the statistics file : ", path);
  }
}

void reportCaptureStats(RunContext& run, CaptureStatsResult result, const std::string& errorText) {
  switch (result) {
    case CaptureStatsResult::Read: {
      const CaptureStatsRecord& now = run.ledger.captureStats;
      const CaptureStatsRecord& last = run.ledger.lastCaptureStats;
      // The library's counters are 32 bits and wrap; so do the differences.
      const auto received = static_cast<std::uint32_t>(now.received - last.received);
      const std::uint32_t dropped = captureDropsSince(last, now);
      QVT_LOG(run.logger, LogLevel::Info, "STATS", kCycleFunction, "packetsReceived-> ", received, " packetsDropped-> ",
              dropped);
      // Packets that never reached the producer: an INFO record alone would hide the loss.
      if (dropped > 0) {
        QVT_LOG(run.logger, LogLevel::Warning, "STATS", kCycleFunction,
                "The capture dropped packets in this cycle. Packets dropped : ", dropped);
      }
      run.ledger.lastCaptureStats = now;
      return;
    }
    case CaptureStatsResult::NoHandle:
      QVT_LOG(run.logger, LogLevel::Warning, "STATS via SENDER", kCycleFunction,
              "No capture is open, capture statistics not read.");
      return;
    case CaptureStatsResult::Failed:
      QVT_LOG(run.logger, LogLevel::Warning, "STATS via SENDER", kCycleFunction, "Error getting stats : ", errorText);
      return;
  }
}

}  // namespace qvt
