#include "flow/analysis_stage.hpp"

#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flow/packet_analysis.hpp"
#include "platform/thread_id.hpp"
#include "run/at_scope_exit.hpp"

namespace qvt {
namespace {

// Logging needs memory too, and an exception that left the thread body would end the process.
void logAnalyserException(Logger& logger, const char* text) noexcept {
  try {
    QVT_LOG(logger, LogLevel::Exception, "ANALYSER", "analyse", text);
  } catch (...) {
    // Nothing is left to report it with.
  }
}

// Only a replay's analysers hold back, and only its clock knows whether the sender still runs.
bool senderEnded(RunContext& run) {
  return run.clock.source() == ClockSource::Packets && run.clock.packetTime().hasSenderEnded();
}

}  // namespace

namespace {

// With a flow budget a batch is read in slices of this many packets; after each the analyser
// tells the budget how many flows its tables hold. The flows counted pass the budget by at most
// a slice's new flows per analyser.
constexpr std::size_t kBudgetSlice = 4096;

// The tables an analyser fills, and their flows as the budget knows them.
class FillingTables {
 public:
  explicit FillingTables(HashMapGrouperSender& grouper) : grouper_(grouper) {}
  ~FillingTables() { grouper_.addFillingFlows(-told_); }
  FillingTables(const FillingTables&) = delete;
  FillingTables& operator=(const FillingTables&) = delete;
  FillingTables(FillingTables&&) = delete;
  FillingTables& operator=(FillingTables&&) = delete;

  BatchFlowTables& tables() { return tables_; }

  void tell() {
    const auto flows = static_cast<std::int64_t>(tables_.flows());
    grouper_.addFillingFlows(flows - told_);
    told_ = flows;
  }

  // Hands the tables over, with the wait of a replay at the budget, and goes on with fresh ones.
  // The flows count as held before they stop counting as being filled: never fewer than there are.
  template <typename Gone>
  void handOver(Gone gone) {
    HandedOverTables split = grouper_.splitTables(std::move(tables_), hashes_);
    {
      const auto room = grouper_.waitUnderFlowBudget(gone);
      grouper_.handOverTables(std::move(split));
    }
    tables_ = BatchFlowTables{};
    grouper_.addFillingFlows(-told_);
    told_ = 0;
  }

 private:
  HashMapGrouperSender& grouper_;
  BatchFlowTables tables_;
  std::int64_t told_ = 0;
  std::vector<std::uint64_t> hashes_;  // the split's, kept from batch to batch
};

}  // namespace

void packetAnalysis(RunContext& run, std::uint32_t index, CaptureStage& capture, HashMapGrouperSender& grouper) {
  const std::string category = "ANALYSER " + std::to_string(index);
  QVT_LOG(run.logger, LogLevel::Info, category, "packetAnalysis",
          "Analyser thread started with id : ", platform::currentThreadId());
  // The standard layout counts IP bytes, as its collectors do, and every IPv6 flow; the specified
  // one the frames, and its four kinds.
  const AnalysisRules rules = run.settings.standardFields() ? kStandardRules : AnalysisRules{};
  // Where the run holds back at the flow budget (a replay, read faster than it is exported).
  const auto gone = [&] { return run.shutdown.stopPacketCapture() || senderEnded(run); };
  const auto mergeAndWake = [&] {
    grouper.mergeHandedOver();
    // The sender exports early. Every merge that finds the budget reached wakes it, not only the
    // first of a cycle: merges that find their keys held already take the flows held back under
    // the budget, a sender that looks then goes back to its wait, and the budget reached again
    // would otherwise find it asleep, and a replay's analysers waiting at the budget with it.
    if (grouper.flowBudgetReached()) run.clock.wakeSender(run.shutdown);
  };
  const bool budgeted = grouper.flowBudget() > 0;
  TableSizer sizer;
  FillingTables filling(grouper);
  // A replay held back at the budget waits before it takes a batch where it can: see
  // waitForRoomForABatch. Its batches are about the size of the last one.
  std::size_t lastBatchPackets = 0;
  const auto nextBatch = [&]() -> std::unique_ptr<PacketBatch> {
    grouper.waitForRoomForABatch(lastBatchPackets, gone);
    try {
      std::unique_ptr<PacketBatch> batch = capture.ring.takeBatch();
      if (batch == nullptr) grouper.batchLetGo();
      return batch;
    } catch (...) {
      grouper.batchLetGo();
      throw;
    }
  };
  while (std::unique_ptr<PacketBatch> batch = nextBatch()) {
    // However the batch ends, handed over or by an exception, the next analyser may take one.
    const AtScopeExit letGo([&grouper] { grouper.batchLetGo(); });
    lastBatchPackets = batch->size();
    sizer.reserve(filling.tables(), batch->size());
    BatchCounts counts;
    if (!budgeted) {
      analysePackets(batch->first, std::numeric_limits<std::size_t>::max(), filling.tables(), counts,
                     run.shutdown.stopPacketCaptureFlag(), rules);
    }
    for (const CapturedPacket* next = budgeted ? batch->first : nullptr; next != nullptr;) {
      next = analysePackets(next, kBudgetSlice, filling.tables(), counts, run.shutdown.stopPacketCaptureFlag(), rules);
      filling.tell();
      // At the budget what this analyser holds goes to the sender's early cycle now, not at the
      // end of the batch: the flows being filled count, and are bounded, like the others.
      if (next != nullptr && grouper.flowBudgetReachedWhileFilling()) {
        filling.handOver(gone);
        mergeAndWake();
      }
    }
    sizer.learn(filling.tables());
    // The batch's packets go back to the producer before the hand-over, which may wait at the
    // flow budget, and before the merge.
    batch.reset();
    filling.handOver(gone);
    grouper.addCounts(counts.packets, counts.ipPackets, counts.bytes);
    run.ledger.analysedPackets += counts.packets;
    run.ledger.analysedIpPackets += counts.ipPackets;
    QVT_LOG(run.logger, LogLevel::Info, category, "packetAnalysis", "Total packets : ", counts.packets,
            ", IP packets : ", counts.ipPackets, ", Bytes : ", counts.bytes);
    mergeAndWake();
  }
}

void analyse(RunContext& run, std::uint32_t index, CaptureStage& capture, HashMapGrouperSender& grouper) {
  // Whatever way the thread ends, the orderly stop learns that this analyser has handed over its
  // last table.
  const AtScopeExit finished([&run] { run.shutdown.markAnalyserFinished(); });
  if (run.shutdown.stopPacketCapture()) {
    QVT_LOG(run.logger, LogLevel::Error, "ANALYSER", "analyse",
            "Stopping analysis thread as stopPacketCapture is set to TRUE.");
    return;
  }
  // A count on its own, read and reset by the sender; it orders nothing else.
  run.ledger.flowSent.store(0);
  try {
    packetAnalysis(run, index, capture, grouper);
  } catch (const std::exception& error) {
    // The batch and tables held at this moment are released unmerged; the other analysers go on.
    logAnalyserException(run.logger, error.what());
  } catch (...) {
    logAnalyserException(run.logger, "Unknown exception in the analyser thread.");
  }
}

void AnalysisThreads::start(RunContext& run) {
  QVT_LOG(run.logger, LogLevel::Info, "MAIN", "startThreads", "Starting analyser threads.");
  const std::int32_t count = run.settings.analyserThreadCount;
  if (count < 1) return;
  analysers_.resize(static_cast<std::size_t>(count));
  for (std::uint32_t index = 0; index < static_cast<std::uint32_t>(count); ++index) {
    startStageThread(
        run, analysers_[index], "analyser", [&run, this, index] { analyse(run, index, capture_, grouper_); },
        [&run] { run.shutdown.markAnalyserFinished(); });
  }
}

void AnalysisThreads::join() {
  for (std::thread& analyser : analysers_) joinStageThread(analyser);
  analysers_.clear();
}

}  // namespace qvt
