#include "run_command.hpp"

#include <cstdio>
#include <filesystem>

#include "entry/engine.hpp"
#include "exit_status.hpp"
#include "home_checks.hpp"
#include "stop_signals.hpp"

namespace qvt::tools {

int runHome(const std::string& homeArgument) {
  const std::filesystem::path home(homeArgument);
  if (!usableHomeFolder(home)) return kUsage;
  warnWithoutLogFolder(home);

  // A process-wide engine like the library's: it is never destroyed.
  Engine& engine = *new Engine();
  // A service's journal shows what goes wrong as it happens, as the log does.
  engine.logger.problemsToStandardError.store(true);
  const StopSignals signals(engine);
  // The settings file is the engine's to check: it refuses what it cannot read (missing, a folder,
  // a FIFO) without waiting on it, and a run that cannot capture or cannot go on ends by itself.
  if (engine.start(engineArgument(home)) != Engine::StartRefusal::None) return refusedStart(engine, home);
  const RunEnd end = engine.lastRunEnd();
  if (!end.isFailure()) return kDone;
  std::fprintf(stderr, "qvt-engine: the run %s: %s (log: %slogs/QVTLog.log)\n",
               end.kind == RunEndKind::CannotCapture ? "cannot capture" : "cannot go on", end.reason.c_str(),
               engine.run.serverHomePath.c_str());
  return kCannotCapture;
}

}  // namespace qvt::tools
