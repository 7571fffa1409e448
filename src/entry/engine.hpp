// One exporter: a logger, the settings and the pipeline of a run, started by `start` and ended
// by `stop`. The JNI functions and the command-line host use one process-wide engine; tests make
// their own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/capture_stage.hpp"
#include "export/export_stage.hpp"
#include "flow/analysis_stage.hpp"
#include "flow/hand_over.hpp"
#include "logging/logger.hpp"
#include "platform/home_lock.hpp"
#include "run/run_context.hpp"
#include "run/run_counters.hpp"

namespace qvt {

class Engine {
 public:
  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Why a start or replay of this engine ran no pipeline.
  enum class StartRefusal : std::uint8_t {
    None,
    RunActive,  // this engine was running already: said on standard error, the run's log untouched
    HomeInUse,  // another process (or engine) holds the home folder's lock: homeHolder() names it
    NoHome,     // the argument names no folder that exists: said on standard error, nothing made
  };

  // Runs the exporter on the home folder of `argument` (a folder followed by a flow count) and
  // returns once the run has ended, or at once when the start is refused.
  StartRefusal start(std::string_view argument);

  // Ends the active run in order, from capture to the last export; any thread, any time.
  void stop();

  // Why the last run that ended did so (also logged as "The run ends: " and the reason); kind
  // NotEnded before the first run has ended.
  RunEnd lastRunEnd();

  // Why the last start or replay of this engine that claimed it ran no pipeline (a start refused
  // because a run is active changes neither); read on the calling thread once it has returned.
  StartRefusal lastStartRefusal() const { return refusal; }
  const std::string& homeHolder() const { return refusalHolder; }

  // How a replay read its capture file, and what its run exported.
  struct ReplayReport {
    ReplayOutcome outcome = ReplayOutcome::NotRun;
    std::uint64_t packetsRead = 0;
    std::string errorText;  // the capture library's, when the file was not read to its end
    ExportTotals exported;
    // Packets read and never exported: dropped for lack of memory, or lost as the statistics
    // files count them.
    std::uint64_t packetsLost = 0;
  };
  // A collector given by the host in place of the one of the settings file.
  struct Collector {
    std::string address;
    std::int32_t port = 0;
  };
  // Like start, with the packets of `captureFile` in place of the interface's, on the packets'
  // own time; the run ends in order at the end of the file. Returns once the run has ended.
  ReplayReport replay(std::string_view argument, const std::string& captureFile,
                      const std::optional<Collector>& collector = std::nullopt);

  // A run on a thread of the engine's own, for a host that gives it none (the Java API): its
  // number names it to the calls below. 0 when a run is active already (said on standard
  // error); any other refusal is a run that has ended at once, and says why.
  std::uint64_t startInBackground(std::string argument);
  enum class RunPhase : std::uint8_t {
    Unknown,   // no such run, or one before the last that ended
    Starting,  // up to the open capture and exporter socket
    Running,
    Ended,
  };
  RunPhase phaseOf(std::uint64_t serial);
  // How the run ended, once it has, waiting up to `timeout`; nullopt while it goes on (or for a
  // run that is no longer known).
  std::optional<RunEnd> awaitEndOf(std::uint64_t serial, std::chrono::milliseconds timeout);
  // Ends the run in order if it is the active one; false (and nothing done) otherwise.
  bool stopRun(std::uint64_t serial);
  // Live while the run goes on, final once it has ended; nullopt for a run no longer known.
  std::optional<RunCounters> countersOf(std::uint64_t serial);
  // The counters of the active run, or of the last one once it has ended, read without taking
  // a lock of the pipeline.
  RunCounters counters();

  // The process-wide engine of the library. It is never destroyed: the host may end the process
  // while the pipeline threads still use it.
  static Engine& instance();

  Logger logger;
  RunContext run{logger};

 private:
  // The engine for one run: its number, or 0 when a run is active. Every claim is released once.
  std::uint64_t claimRun();
  void releaseClaim(RunEnd end);
  StartRefusal runClaimed(std::string_view argument, PacketSourceKind source, const std::string& captureFile,
                          const std::optional<Collector>& collector);
  // Start of a run with the packets of `source`; None once a run has run.
  StartRefusal startRun(std::string_view argument, PacketSourceKind source, const std::string& captureFile,
                        const std::optional<Collector>& collector);
  // False when another holder has the home folder's lock; the refusal is logged.
  bool lockHome();
  // The interface the run's records name: the capture interface, or none in a replay. A capture
  // interface without an index on this host is a WARNING, and its records carry 0.
  ExportInterface inputInterfaceOf(PacketSourceKind source, const std::string& captureFile);
  void prepareWorkFolder();
  // The one way to end a run from this thread or the host's: the request, with its reason, and
  // the break of the capture's loop.
  void endRun(RunEnd why);
  void openExportSocket();
  void startThreads();
  void waitForThreads();

  std::atomic<bool> runActive{false};
  std::mutex stopMutex;  // orders stop() against the start and the end of a run; guards what follows
  RunEnd lastEnd;
  std::uint64_t lastSerial = 0;    // runs claimed so far
  std::uint64_t activeSerial = 0;  // the claimed run, 0 when none
  std::uint64_t endedSerial = 0;   // the run lastEnd and endedCounters belong to
  RunCounters endedCounters;
  bool threadsUp = false;  // the claimed run's threads and exporter socket are up
  std::condition_variable runEnded;
  std::thread hostThread;  // of startInBackground
  // The start method's thread only.
  platform::HomeLock homeLock;
  StartRefusal refusal = StartRefusal::None;
  std::string refusalHolder;

  CaptureStage capture;
  HashMapGrouperSender grouper;
  ExportStage exporter;

  // The stages own the pipeline threads; they start and are joined in this order.
  CaptureThreads captureThreads{capture};
  ExportThreads exportThreads{exporter, grouper};
  AnalysisThreads analysisThreads{capture, grouper};
  std::array<PipelineStage*, 3> stages() { return {&captureThreads, &exportThreads, &analysisThreads}; }
};

}  // namespace qvt
