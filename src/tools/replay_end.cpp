/*
 * Turns the report of a replay into one summary line on `out`, explanations on `err` and an exit
 * status. The summary is printed first, whatever the outcome, so a failed replay still shows its
 * counts. The outcome then picks the message and status; only a file read to its end is judged
 * further, by its counts.
 */
#include "replay_end.hpp"

#include "exit_status.hpp"

namespace qvt::tools {
namespace {

void printEndLine(const Engine::ReplayReport& result, const std::string& file, std::FILE* out) {
  const ExportTotals& exported = result.exported;
  // The counts in `exported` are RelaxedCount objects, which printf's variable arguments cannot
  // take: each cast loads the number and gives it the type %llu expects.
  std::fprintf(out,
               "qvt-engine: %s: %llu packets read, %llu flows exported, %llu export datagrams sent, %llu failed, %llu "
               "cycles, %llu packets lost\n",
               file.c_str(), static_cast<unsigned long long>(result.packetsRead),
               static_cast<unsigned long long>(exported.flowsExported),
               static_cast<unsigned long long>(exported.datagramsSent),
               static_cast<unsigned long long>(exported.datagramsFailed),
               static_cast<unsigned long long>(exported.cycles), static_cast<unsigned long long>(result.packetsLost));
  // Flushed so that the summary is written out before the messages that follow on `err`.
  std::fflush(out);
}

}  // namespace

int reportReplayEnd(const Engine::ReplayReport& result, const std::string& file, bool stoppedBySignal, std::FILE* out,
                    std::FILE* err) {
  printEndLine(result, file, out);
  switch (result.outcome) {
    case ReplayOutcome::ReadToEnd:
      if (result.exported.datagramsFailed == 0 && result.packetsLost == 0) return kDone;
      if (result.exported.datagramsFailed > 0) {
        std::fprintf(err, "qvt-engine: %llu export datagrams of the replay of %s were not sent\n",
                     static_cast<unsigned long long>(result.exported.datagramsFailed), file.c_str());
      }
      // Not an else: with 2 datagrams failed and 3 packets lost both messages appear, and the
      // status is 4 once.
      if (result.packetsLost > 0) {
        std::fprintf(err, "qvt-engine: %llu packets of %s were read and not exported\n",
                     static_cast<unsigned long long>(result.packetsLost), file.c_str());
      }
      return kExportsFailed;
    case ReplayOutcome::Unreadable:
      std::fprintf(err, "qvt-engine: cannot read the capture file %s: %s\n", file.c_str(), result.errorText.c_str());
      return kCannotCapture;
    case ReplayOutcome::CutShort:
      std::fprintf(err,
                   "qvt-engine: the capture file %s could not be read to its end (%s); the packets before were "
                   "exported\n",
                   file.c_str(), result.errorText.c_str());
      return kCannotCapture;
    // The signal changes only the wording: a replay stopped early returns 1 either way.
    case ReplayOutcome::Stopped:
      std::fprintf(err, "qvt-engine: %s before the end of %s; the packets read were exported\n",
                   stoppedBySignal ? "stopped by a signal" : "stopped", file.c_str());
      return kCannotCapture;
    case ReplayOutcome::NotRun:
      break;
  }
  std::fprintf(err, "qvt-engine: the replay of %s did not run\n", file.c_str());
  return kCannotCapture;
}

}  // namespace qvt::tools
