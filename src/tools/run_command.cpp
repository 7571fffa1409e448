#include "run_command.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "entry/engine.hpp"
#include "exit_status.hpp"
#include "home_checks.hpp"
#include "stop_signals.hpp"

namespace qvt::tools {

int runHome(const std::string& homeArgument) {
  const std::filesystem::path home(homeArgument);
  if (!usableHomeFolder(home)) return kUsage;
  const std::filesystem::path settings = home / "conf/sensor/Conf.properties";
  if (std::FILE* probe = std::fopen(settings.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    std::fprintf(stderr, "qvt-engine: cannot read the settings file %s\n", settings.c_str());
  }
  warnWithoutLogFolder(home);

  // A process-wide engine like the library's: it is never destroyed.
  Engine& engine = *new Engine();
  // A service's journal shows what goes wrong as it happens, as the log does.
  engine.logger.problemsToStandardError.store(true);
  const StopSignals signals(engine);
  std::atomic<bool> runEnded{false};
  std::atomic<bool> failed{false};

  // A run that cannot capture (no settings, no interface) ends the command with its reason
  // instead of waiting for a signal.
  std::thread failureWatch([&] {
    while (!runEnded.load()) {
      if (engine.run.stopPacketCapture.load()) {
        std::fprintf(stderr, "qvt-engine: the run cannot capture: %s (log: %slogs/QVTLog.log)\n",
                     engine.run.cannotCaptureReason().c_str(), engine.run.serverHomePath.c_str());
        failed.store(true);
        engine.stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  engine.start(engineArgument(home));

  runEnded.store(true);
  failureWatch.join();
  if (engine.lastStartRefusal() != Engine::StartRefusal::None) return refusedStart(engine, home);
  // A run that could not go on may end before the watch has looked.
  const RunEnd end = engine.lastRunEnd();
  if (end.kind == RunEndKind::Failed && !failed.load()) {
    std::fprintf(stderr, "qvt-engine: the run %s: %s (log: %slogs/QVTLog.log)\n",
                 engine.run.stopPacketCapture.load() ? "cannot capture" : "cannot go on", end.reason.c_str(),
                 engine.run.serverHomePath.c_str());
    failed.store(true);
  }
  return failed.load() ? kCannotCapture : kDone;
}

}  // namespace qvt::tools
