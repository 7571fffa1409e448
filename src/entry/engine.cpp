#include "entry/engine.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "config/properties_reader.hpp"
#include "flow/analysis_stage.hpp"
#include "platform/file_open.hpp"
#include "platform/home_folder.hpp"

namespace qvt {
namespace {
constexpr const char* kStartFunction = "Java_com_quorvane_qvt_jni_QvtJNI_start";
// Beside QVT/, which every start removes.
constexpr const char* kHomeLockFile = "QVT.lock";
}  // namespace

Engine& Engine::instance() {
  static Engine* const engine = new Engine();
  return *engine;
}

Engine::~Engine() {
  stop();
  waitForThreads();
}

void Engine::start(std::string_view argument) { startRun(argument, PacketSourceKind::Interface, {}, std::nullopt); }

Engine::ReplayReport Engine::replay(std::string_view argument, const std::string& captureFile,
                                    const std::optional<Collector>& collector) {
  if (!startRun(argument, PacketSourceKind::CaptureFile, captureFile, collector)) return {};
  // The producer and the sender wrote these before they ended, and the run's threads have been joined.
  return {capture.source.outcome, capture.source.packetsRead.load(), capture.source.errorText, exporter.totals};
}

bool Engine::lockHome() {
  const std::string path = run.serverHomePath + kHomeLockFile;
  switch (homeLock.acquire(path)) {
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
  }
  return true;
}

bool Engine::startRun(std::string_view argument, PacketSourceKind source, const std::string& captureFile,
                      const std::optional<Collector>& collector) {
  refusal = StartRefusal::None;
  refusalHolder.clear();
  if (runActive.exchange(true)) {
    refusal = StartRefusal::RunActive;
    QVT_LOG(logger, LogLevel::Error, "MAIN", kStartFunction,
            "A run is already active in this process, ignoring this start.");
    return false;
  }
  {
    std::lock_guard lock(stopMutex);
    run.settings.resetForRun();
    run.clearCannotCapture();
    run.flowSent.store(0);
    run.shutdown.reset();
  }
  // A replay runs on the packets' time; everything else about the run is the same.
  capture.source.prepare(source, captureFile);
  run.clock.useSource(source == PacketSourceKind::CaptureFile ? ClockSource::Packets : ClockSource::Wall);

  const platform::HomeFolder home = platform::cutHomeFolder(argument, platform::kNativeArgumentForm);
  run.serverHomePath = home.path;
  run.serverHomeWinPath = home.winPath;

  const std::string logFilePath = run.serverHomePath + "logs/QVTLog.log";
  logger.createLogFileAndQueue(logFilePath);
  // The logger says so only on the console echo, which the settings have not switched on yet: the
  // host would otherwise learn nothing of a run that keeps no log.
  if (!logger.isFileOpen()) {
    std::fprintf(stderr, "QvtEngine: unable to open the log file %s, the run keeps no log.\n", logFilePath.c_str());
  }

  // Before the settings, so that a refused start adds one record to the other run's log, and
  // before the work folder, which the other run writes into.
  if (!lockHome()) {
    logger.startWriter();
    logger.flushLogQueue();
    std::lock_guard lock(stopMutex);
    runActive.store(false);
    return false;
  }

  const ConfigOutcome config = readConfigFile(run.serverHomePath, run.settings, logger);
  if (!config.fileOpened) run.cannotCapture("Error in reading the configFile, stopping packet capture.");
  if (config.maxLogFileSize > 0) logger.maxLogFileSize = config.maxLogFileSize;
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

  prepareWorkFolder();

  // One second before now, so that no packet of the run lies in or before the base second (a
  // replay sets it again from its first packet).
  run.runStartTime = run.clock.wallSeconds() - 1;
  run.shutdown.expectAnalysers(run.settings.analyserThreadCount);
  // A replay can wait for its exports; a live capture cannot.
  grouper.setFlowBudget(static_cast<std::uint64_t>(run.settings.maxFlows),
                        source == PacketSourceKind::CaptureFile ? HashMapGrouperSender::AtFlowBudget::HoldBack
                                                                : HashMapGrouperSender::AtFlowBudget::RefuseAtTwice);
  prepareCaptureForRun(capture);
  exporter.totals = {};

  // A replay may reach its first cycle as soon as its threads run, so its socket comes first.
  const bool replaying = source == PacketSourceKind::CaptureFile;
  if (replaying) udpInitialize(run, exporter);
  startThreads();
  if (!replaying) udpInitialize(run, exporter);
  waitForThreads();
  closeExportSocket(exporter);
  homeLock.release();

  std::lock_guard lock(stopMutex);
  runActive.store(false);
  return true;
}

void Engine::stop() {
  std::lock_guard lock(stopMutex);
  if (!runActive.load()) return;
  run.shutdown.request();
  requestCaptureStop(capture);
}

void Engine::prepareWorkFolder() {
  const std::string quote = "\"";
  const std::string removeFlowTemp = "rmdir " + quote + run.serverHomeWinPath + "QVT\\FlowTemp\\" + quote + " /S /Q";
  const std::string removeQvt = "rmdir " + quote + run.serverHomeWinPath + "QVT\\" + quote + " /S /Q";
  const std::string makeFlowTemp = "mkdir " + quote + run.serverHomeWinPath + "QVT\\FlowTemp\\" + quote;

  // The texts are those of the interpreter commands with the same effect; the folders are
  // changed directly, so that no character of the home folder can reach a command line.
  std::error_code ignored;
  QVT_LOG(logger, LogLevel::Config, "MAIN", kStartFunction, "Command to remove FlowTemp folder is : ", removeFlowTemp);
  std::filesystem::remove_all(platform::pathFromUtf8(run.serverHomePath + "QVT/FlowTemp/"), ignored);
  QVT_LOG(logger, LogLevel::Config, "MAIN", kStartFunction, "Command to remove QVT folder is : ", removeQvt);
  std::filesystem::remove_all(platform::pathFromUtf8(run.serverHomePath + "QVT/"), ignored);
  QVT_LOG(logger, LogLevel::Config, "MAIN", kStartFunction, "Command to make FlowTemp folder is : ", makeFlowTemp);
  std::filesystem::create_directories(platform::pathFromUtf8(run.serverHomePath + "QVT/FlowTemp/"), ignored);
}

void Engine::startThreads() {
  auto startOne = [&](std::thread& slot, const char* name, auto body, auto onFailure) {
    try {
      slot = std::thread(body);
    } catch (const std::system_error& error) {
      QVT_LOG(logger, LogLevel::Error, "MAIN", "startThreads", "Unable to start the ", name,
              " thread : ", error.what());
      onFailure();
    }
  };
  auto nothing = [] {};

  QVT_LOG(logger, LogLevel::Info, "MAIN", "startThreads", "QvtEngine version : ", QVT_VERSION);

  QVT_LOG(logger, LogLevel::Info, "MAIN", "startThreads", "Starting dispatcher thread.");
  startOne(
      dispatcherThread, "dispatcher", [this] { dispatch(run, capture); }, nothing);

  QVT_LOG(logger, LogLevel::Info, "MAIN", "startThreads", "Starting producer thread.");
  startOne(
      producerThread, "producer", [this] { startPcap(run, capture); }, [this] { run.shutdown.markProducerFinished(); });

  QVT_LOG(logger, LogLevel::Info, "MAIN", "startThreads", "Starting sender thread.");
  startOne(
      senderThread, "sender", [this] { sendFlows(run, exporter, grouper, capture); },
      [this] { run.clock.senderEnded(); });

  QVT_LOG(logger, LogLevel::Info, "MAIN", "startThreads", "Starting analyser threads.");
  const std::int32_t count = run.settings.analyserThreadCount;
  if (count < 1) return;
  analyserThreads.resize(static_cast<std::size_t>(count));
  for (std::uint32_t index = 0; index < static_cast<std::uint32_t>(count); ++index) {
    startOne(
        analyserThreads[index], "analyser", [this, index] { analyse(run, index, capture, grouper); },
        [this] { run.shutdown.markAnalyserFinished(); });
  }
}

void Engine::waitForThreads() {
  for (std::thread* slot : {&dispatcherThread, &producerThread, &senderThread}) {
    if (slot->joinable()) slot->join();
  }
  for (std::thread& analyser : analyserThreads) {
    if (analyser.joinable()) analyser.join();
  }
  analyserThreads.clear();
}

}  // namespace qvt
