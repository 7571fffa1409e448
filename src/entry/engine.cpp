#include "entry/engine.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "capture/capture_stats.hpp"
#include "config/properties_reader.hpp"
#include "flow/analysis_stage.hpp"
#include "flow/flow_hash_seed.hpp"
#include "platform/home_folder.hpp"
#include "platform/interface_index.hpp"
#include "run/at_scope_exit.hpp"

namespace qvt {
namespace {
constexpr const char* kStartFunction = "Java_com_quorvane_qvt_jni_QvtJNI_start";
// Beside QVT/, which every start removes.
constexpr const char* kHomeLockFile = "QVT.lock";

// A link in place of a folder of the work folder is named before it is removed.
void warnOfLink(RunContext& run, const platform::HeldFolder& folder, const char* relativePath) {
  const std::string_view path(relativePath);
  const std::string_view name =
      path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  if (folder.entryKind(name) != platform::EntryKind::Link) return;
  QVT_LOG(run.logger, LogLevel::Warning, "MAIN", kStartFunction, "The work folder ", relativePath,
          " is a symbolic link, not followed: the link is removed and a folder made in its place : ",
          run.serverHomePath, relativePath);
}
}  // namespace

Engine& Engine::instance() {
  static Engine* const engine = new Engine();
  return *engine;
}

Engine::~Engine() {
  stop();
  if (hostThread.joinable()) hostThread.join();
  waitForThreads();
}

Engine::StartRefusal Engine::start(std::string_view argument) {
  return startRun(argument, PacketSourceKind::Interface, {}, std::nullopt);
}

Engine::ReplayReport Engine::replay(std::string_view argument, const std::string& captureFile,
                                    const std::optional<Collector>& collector) {
  if (startRun(argument, PacketSourceKind::CaptureFile, captureFile, collector) != StartRefusal::None) return {};
  // The producer and the sender wrote these before they ended, and the run's threads have been joined.
  return {capture.source.outcome, capture.source.packetsRead.load(), capture.source.errorText, run.ledger.exported,
          capture.source.packetsLostToMemory + run.ledger.exported.packetsLost};
}

bool Engine::lockHome() {
  const std::string path = run.serverHomePath + kHomeLockFile;
  if (!run.home.isOpen()) {
    QVT_LOG(logger, LogLevel::Warning, "MAIN", kStartFunction, "Unable to lock the home folder : ", path,
            ", the home folder cannot be opened");
    return true;
  }
  switch (homeLock.acquire(run.home, kHomeLockFile)) {
    case platform::HomeLockOutcome::Taken:
      return true;
    case platform::HomeLockOutcome::HeldByOther:
      refusal = StartRefusal::HomeInUse;
      refusalHolder = homeLock.holderText();
      QVT_LOG(logger, LogLevel::Error, "MAIN", kStartFunction, "The home folder is in use by ", refusalHolder,
              ", ignoring this start : ", path);
      return false;
    case platform::HomeLockOutcome::Unavailable:
      // A home that cannot hold the file (read-only, say) still runs, unguarded.
      QVT_LOG(logger, LogLevel::Warning, "MAIN", kStartFunction, "Unable to lock the home folder : ", path, ", ",
              homeLock.errorText());
      return true;
    case platform::HomeLockOutcome::Refused:
      // Someone else's link or file at the lock's name is left as it is, never written through;
      // the run goes on unguarded rather than letting a planted name stop the exporter.
      QVT_LOG(logger, LogLevel::Warning, "MAIN", kStartFunction, "The home folder is not locked, ", path, " is ",
              homeLock.errorText());
      return true;
  }
  return true;
}

// The life of a run, and every way it ends.
//
// Start, on the caller's thread: reset the run's values, refuse a home that is no folder
// (nothing is made or removed then), open the log, take the home folder's lock (a home held by
// another run refuses the start, which then runs nothing), read the settings, start the log
// writer, prepare the work folder once the settings were read, start the pipeline threads
// (dispatcher, producer, sender, analysers) and open the exporter socket (before the threads in a
// replay, whose first cycle may come at once). Then wait for the threads, close the socket, the
// lock and the capture, and say why the run ended in one record, "The run ends: " and the reason.
//
// A run ends through one request, carrying the reason: endRun() here, or a request of
// RunEndKind::CannotCapture where the run cannot capture, also on the producer's thread; the
// first request's reason is the run's. The stages then
// end in order, each once the one before it has ended: the capture stops (its loop is broken),
// the producer queues its open batch and marks itself finished, the dispatcher drains the queue
// into the ring and closes it, the analysers empty the ring and hand over their last tables, the
// sender runs its last cycle, if the run captured (or read) a packet at all, and then writes its
// stop record: every run ends in the same records, whatever ended it. The requests:
//   - the host's stop();
//   - the end of a replay's capture file (the producer);
//   - a run that cannot go on, an ERROR: settings that cannot be read (here, before the threads,
//     which the stages that look as they start see as stopPacketCapture), a capture that cannot be
//     opened, is not Ethernet or sees no packet (the producer, in the capture initialisation), a
//     pipeline thread that cannot be started or an exporter socket that cannot be created (here).
Engine::StartRefusal Engine::startRun(std::string_view argument, PacketSourceKind source,
                                      const std::string& captureFile, const std::optional<Collector>& collector) {
  if (claimRun() == 0) return StartRefusal::RunActive;
  return runClaimed(argument, source, captureFile, collector);
}

ExportInterface Engine::inputInterfaceOf(PacketSourceKind source, const std::string& captureFile) {
  // A replay's packets came in on no interface of this host: index 0, named after the file.
  if (source == PacketSourceKind::CaptureFile) {
    return {0, std::filesystem::path(captureFile).filename().string()};
  }
  ExportInterface input{platform::interfaceIndex(run.settings.nicName), run.settings.nicName};
  if (input.index == 0) {
    QVT_LOG(logger, LogLevel::Warning, "MAIN", kStartFunction,
            "The capture interface has no index on this host, its records carry interface 0. Interface : ",
            run.settings.nicName);
  }
  return input;
}

std::uint64_t Engine::claimRun() {
  // The log and the values belong to the active run: this caller learns of the refusal alone.
  if (runActive.exchange(true)) {
    std::fputs("QvtEngine: a run is already active in this process, this start is refused.\n", stderr);
    return 0;
  }
  std::lock_guard lock(stopMutex);
  activeSerial = ++lastSerial;
  threadsUp = false;
  return activeSerial;
}

void Engine::releaseClaim(RunEnd end) {
  // The host's own aborts after the run are its own again.
  Logger::restoreAbortHandler();
  const RunCounters last = counters();
  {
    std::lock_guard lock(stopMutex);
    lastEnd = std::move(end);
    endedSerial = activeSerial;
    endedCounters = last;
    activeSerial = 0;
    threadsUp = false;
    runActive.store(false);
  }
  runEnded.notify_all();
}

Engine::StartRefusal Engine::runClaimed(std::string_view argument, PacketSourceKind source,
                                        const std::string& captureFile, const std::optional<Collector>& collector) {
  refusal = StartRefusal::None;
  refusalHolder.clear();
  {
    std::lock_guard lock(stopMutex);
    run.settings.resetForRun();
    run.ledger.resetForRun();
    run.shutdown.reset();
    run.captureStarted.store(false);
    lastEnd = RunEnd{};
    // Nothing of the last run's capture reaches this one: no stop request, no batch, and the
    // capture statistics count from this run's handle.
    prepareCaptureForRun(capture);
    installCaptureStatsReader(run.ledger, capture);
  }
  // A replay runs on the packets' time; everything else about the run is the same.
  capture.source.prepare(source, captureFile);
  run.clock.useSource(source == PacketSourceKind::CaptureFile ? ClockSource::Packets : ClockSource::Wall);
  capture.ring.keepEveryBatch(source == PacketSourceKind::CaptureFile);

  const platform::HomeFolder home = platform::cutHomeFolder(argument, platform::kNativeArgumentForm);
  run.serverHomePath = home.path;
  run.serverHomeWinPath = home.winPath;
  // A start never makes its home, nor takes the current folder for one: nothing is opened, made
  // or removed, and with no folder there is no log to say it in.
  if (const platform::HomeProblem problem = platform::checkHomeFolder(home.path);
      problem != platform::HomeProblem::None) {
    const std::string why = std::string(platform::homeProblemText(problem)) + ": \"" +
                            std::string(problem == platform::HomeProblem::Empty ? argument : home.path) + "\"";
    std::fprintf(stderr, "QvtEngine: %s, the run does not start.\n", why.c_str());
    refusal = StartRefusal::NoHome;
    releaseClaim(RunEnd::failed(why + "."));
    return refusal;
  }
  platform::OpenRefusal homeRefusal = platform::OpenRefusal::None;
  run.home = platform::HeldFolder::open(run.serverHomePath, homeRefusal);

  const std::string logFilePath = run.serverHomePath + "logs/QVTLog.log";
  logger.createLogFileAndQueue(logFilePath);
  // The logger says so only on the console echo, which the settings have not switched on yet: the
  // host would otherwise learn nothing of a run that keeps no log.
  if (!logger.isFileOpen()) {
    std::fprintf(stderr, "QvtEngine: unable to open the log file %s, the run keeps no log.\n", logFilePath.c_str());
    // A link or another file in place of the log or its folder is named: it is never followed.
    if (logger.openRefusedAPlantedEntry()) {
      std::fprintf(stderr, "QvtEngine: %s.\n", logger.openFailure().c_str());
    }
  }

  // Before the settings, so that a refused start adds one record to the other run's log, and
  // before the work folder, which the other run writes into.
  if (!lockHome()) {
    logger.startWriter();
    logger.flushLogQueue();
    releaseClaim(RunEnd::failed("the home folder is in use by " + refusalHolder + "."));
    return refusal;
  }

  const ConfigOutcome config = readConfigFile(run.serverHomePath, run.settings, logger);
  if (!config.fileOpened) {
    run.shutdown.request(RunEnd::cannotCapture("the settings file " + run.serverHomePath +
                                               "conf/sensor/Conf.properties cannot be read."));
    // Nothing to capture with: the capture is not even opened.
    requestCaptureStop(capture);
  }
  if (config.maxLogFileSize > 0) logger.maxLogFileSize.store(config.maxLogFileSize);
  if (collector) {
    run.settings.serverIP = collector->address;
    run.settings.listenerPort = collector->port;
    QVT_LOG(logger, LogLevel::Config, "MAIN", kStartFunction, "Collector given by the host : ", collector->address, ":",
            collector->port);
  }

  // Records queued so far passed the initial threshold 0: the settings always reach the log.
  logger.logToConsole.store(run.settings.debugMode);
  logger.logLevel.store(run.settings.specifiedLogLevel);
  logger.startWriter();

  // The work folder is the statistics of the last run until a run goes on to replace them.
  if (config.fileOpened) prepareWorkFolder();

  exporter.inputInterface = inputInterfaceOf(source, captureFile);

  // One second before now, so that no packet of the run lies in or before the base second (a
  // replay sets it again from its first packet).
  run.runStartTime = run.clock.wallSeconds() - 1;
  run.shutdown.expectAnalysers(run.settings.analyserThreadCount);
  // A replay can wait for its exports; a live capture cannot.
  grouper.setFlowBudget(static_cast<std::uint64_t>(run.settings.maxFlows),
                        source == PacketSourceKind::CaptureFile ? HashMapGrouperSender::AtFlowBudget::HoldBack
                                                                : HashMapGrouperSender::AtFlowBudget::RefuseAtTwice);

  // A replay may reach its first cycle as soon as its threads run, so its socket comes first.
  const bool replaying = source == PacketSourceKind::CaptureFile;
  if (replaying) {
    openExportSocket();
    startThreads();
  } else {
    // Whatever leaves this block, the sender's end no longer waits for the socket.
    run.shutdown.expectExportSocket();
    const AtScopeExit attempted([this] { run.shutdown.markExportSocketOpened(); });
    startThreads();
    openExportSocket();
  }
  {
    std::lock_guard lock(stopMutex);
    threadsUp = true;
  }
  waitForThreads();
  // Batches that no analyser took, every one of them having ended by an exception: their packets
  // are lost, and the run's totals and a replay's end say so.
  if (const std::uint64_t untaken = capture.ring.discardWaiting(); untaken > 0) {
    run.ledger.exported.packetsLost += untaken;
    QVT_LOG(logger, LogLevel::Warning, "MAIN", kStartFunction,
            "Batches no analyser took are released at the end of the run. Packets lost : ", untaken);
  }
  closeExportSocket(exporter);
  homeLock.release();
  // The statistics of the last cycle are read: the interface (and its ring) go with the run.
  closeCaptureOfRun(capture);

  RunEnd end = run.shutdown.end();
  if (end.kind == RunEndKind::NotEnded) end = RunEnd::failed("every pipeline thread has ended.");
  QVT_LOG(logger, end.isFailure() ? LogLevel::Error : LogLevel::Info, "MAIN", kStartFunction,
          "The run ends: ", end.reason);

  releaseClaim(std::move(end));
  return StartRefusal::None;
}

std::uint64_t Engine::startInBackground(std::string argument) {
  const std::uint64_t serial = claimRun();
  if (serial == 0) return 0;
  // The last host thread has released its claim: it has nothing left to do but return.
  if (hostThread.joinable()) hostThread.join();
  try {
    hostThread = std::thread([this, argument = std::move(argument)] {
      try {
        runClaimed(argument, PacketSourceKind::Interface, {}, std::nullopt);
      } catch (const std::exception& error) {
        QVT_LOG(logger, LogLevel::Exception, "MAIN", kStartFunction, error.what());
      }
    });
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "QvtEngine: unable to start the run's thread : %s\n", error.what());
    releaseClaim(RunEnd::failed("the run's thread cannot be started."));
  }
  return serial;
}

Engine::RunPhase Engine::phaseOf(std::uint64_t serial) {
  std::lock_guard lock(stopMutex);
  if (serial != 0 && serial == activeSerial) {
    return threadsUp && run.captureStarted.load() ? RunPhase::Running : RunPhase::Starting;
  }
  return serial != 0 && serial == endedSerial ? RunPhase::Ended : RunPhase::Unknown;
}

std::optional<RunEnd> Engine::awaitEndOf(std::uint64_t serial, std::chrono::milliseconds timeout) {
  std::unique_lock lock(stopMutex);
  if (!runEnded.wait_for(lock, timeout, [&] { return serial != activeSerial; })) return std::nullopt;
  if (serial == endedSerial) return lastEnd;
  return std::nullopt;
}

bool Engine::stopRun(std::uint64_t serial) {
  std::lock_guard lock(stopMutex);
  if (serial == 0 || serial != activeSerial || !runActive.load()) return false;
  endRun(RunEnd::stopRequested());
  return true;
}

std::optional<RunCounters> Engine::countersOf(std::uint64_t serial) {
  {
    std::lock_guard lock(stopMutex);
    if (serial != 0 && serial == endedSerial) return endedCounters;
    if (serial == 0 || serial != activeSerial) return std::nullopt;
  }
  return counters();
}

RunCounters Engine::counters() {
  RunCounters now = run.ledger.counters();
  now.flowsHeld = grouper.heldFlows();
  return now;
}

void Engine::stop() {
  std::lock_guard lock(stopMutex);
  if (!runActive.load() || activeSerial == 0) return;
  endRun(RunEnd::stopRequested());
}

RunEnd Engine::lastRunEnd() {
  std::lock_guard lock(stopMutex);
  return lastEnd;
}

void Engine::endRun(RunEnd why) {
  run.shutdown.request(std::move(why));
  requestCaptureStop(capture);
}

void Engine::openExportSocket() {
  if (!udpInitialize(run, exporter)) endRun(RunEnd::failed("the exporter socket cannot be created."));
}

void Engine::prepareWorkFolder() {
  const std::string quote = "\"";
  const std::string removeFlowTemp = "rmdir " + quote + run.serverHomeWinPath + "QVT\\FlowTemp\\" + quote + " /S /Q";
  const std::string removeQvt = "rmdir " + quote + run.serverHomeWinPath + "QVT\\" + quote + " /S /Q";
  const std::string makeFlowTemp = "mkdir " + quote + run.serverHomeWinPath + "QVT\\FlowTemp\\" + quote;

  // The texts are those of the interpreter commands with the same effect; the folders are
  // changed directly, so that no character of the home folder can reach a command line.
  // A link in place of either folder is removed, never followed: the start must not empty a
  // folder elsewhere on the machine. The folders are made 0755 whatever the umask.
  QVT_LOG(logger, LogLevel::Config, "MAIN", kStartFunction, "Command to remove FlowTemp folder is : ", removeFlowTemp);
  platform::OpenRefusal folderRefusal = platform::OpenRefusal::None;
  {
    const platform::HeldFolder qvt = run.home.openFolder("QVT", folderRefusal);
    if (qvt.isOpen()) {
      warnOfLink(run, qvt, "QVT/FlowTemp");
      qvt.removeTree("FlowTemp");
    }
  }
  QVT_LOG(logger, LogLevel::Config, "MAIN", kStartFunction, "Command to remove QVT folder is : ", removeQvt);
  warnOfLink(run, run.home, "QVT");
  run.home.removeTree("QVT");
  QVT_LOG(logger, LogLevel::Config, "MAIN", kStartFunction, "Command to make FlowTemp folder is : ", makeFlowTemp);
  // The home itself exists: a start without one is refused.
  run.home.makeFolder("QVT");
  const platform::HeldFolder qvt = run.home.openFolder("QVT", folderRefusal);
  qvt.makeFolder("FlowTemp");
}

void Engine::startThreads() {
  QVT_LOG(logger, LogLevel::Info, "MAIN", "startThreads", "QvtEngine version : ", QVT_VERSION);
  if (!flowHashSeedIsRandom()) {
    QVT_LOG(logger, LogLevel::Warning, "MAIN", "startThreads",
            "No random source answered, the flow tables hash with a fixed seed.");
  }
  for (PipelineStage* stage : stages()) stage->start(run);
  // A thread that could not be started ended the run: the capture's loop is broken too.
  if (run.shutdown.end().kind == RunEndKind::Failed) requestCaptureStop(capture);
}

void Engine::waitForThreads() {
  for (PipelineStage* stage : stages()) stage->join();
}

}  // namespace qvt
