// What every thread of a run shares: the logger, the settings, the home folder, the stop signal,
// the counters that cross stages and the time base.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "config/run_settings.hpp"
#include "logging/logger.hpp"
#include "platform/held_folder.hpp"
#include "run/pipeline_shutdown.hpp"
#include "run/run_clock.hpp"
#include "run/run_ledger.hpp"

namespace qvt {

struct RunContext {
  explicit RunContext(Logger& runLogger) : logger(runLogger) {}

  Logger& logger;
  // Written before the pipeline threads start and only read afterwards.
  RunSettings settings;
  std::string serverHomePath;
  std::string serverHomeWinPath;
  // The home folder, opened at the start and held until the next: the lock, the work folder and
  // the statistics files are reached relative to it, never through a link. Not open when the home
  // cannot be opened.
  platform::HeldFolder home;
  // Seconds since 1970, one second before the run's start: the base of every NetFlow time. In a
  // replay the producer sets it again at the first packet, one second before the packet's
  // second, and the sender moves it on in a cycle after a long jump of packet time; the sender
  // reads it only in its cycles, which come after the first packet.
  std::int64_t runStartTime = 0;
  // The producer has opened its capture and reads packets (after the trial read of an
  // interface); false again at the next run's start.
  std::atomic<bool> captureStarted{false};
  // The run's one stop signal, with its reason.
  PipelineShutdown shutdown;
  // The counters that cross stages.
  RunLedger ledger;
  RunClock clock;
};

}  // namespace qvt
