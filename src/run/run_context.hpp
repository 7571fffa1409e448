// What every thread of a run shares: the logger, the settings, the home folder, the stop flags
// and the time base.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "config/run_settings.hpp"
#include "logging/logger.hpp"
#include "platform/held_folder.hpp"
#include "run/pipeline_shutdown.hpp"
#include "run/run_clock.hpp"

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
  // Set when the settings cannot be read or the interface cannot be used; never cleared in a run.
  std::atomic<bool> stopPacketCapture{false};

  // The run cannot capture: the run's stop request, with the reason, ends it in order, and
  // stopPacketCapture ends the stages that look at it as they start. The first reason given in a
  // run is kept for the host, which may show it where the log is not read (a terminal).
  void cannotCapture(std::string_view reason) {
    {
      std::lock_guard lock(stopReasonMutex_);
      if (stopReason_.empty()) stopReason_ = reason;
    }
    shutdown.request(RunEnd::failed(std::string(reason)));
    stopPacketCapture.store(true);
  }
  // Any thread, once stopPacketCapture is seen set; empty before.
  std::string cannotCaptureReason() const {
    std::lock_guard lock(stopReasonMutex_);
    return stopReason_;
  }
  // Before the threads of a run start.
  void clearCannotCapture() {
    std::lock_guard lock(stopReasonMutex_);
    stopReason_.clear();
    stopPacketCapture.store(false);
  }
  // Seconds since 1970, one second before the run's start: the base of every NetFlow time. In a
  // replay the producer sets it again at the first packet, one second before the packet's
  // second, and the sender moves it on in a cycle after a long jump of packet time; the sender
  // reads it only in its cycles, which come after the first packet.
  std::int64_t runStartTime = 0;
  // The producer has opened its capture and reads packets (after the trial read of an
  // interface); false again at the next run's start.
  std::atomic<bool> captureStarted{false};
  // NetFlow data records sent since the sender's last statistics step.
  std::atomic<std::uint32_t> flowSent{0};
  PipelineShutdown shutdown;
  RunClock clock;

 private:
  mutable std::mutex stopReasonMutex_;  // guards stopReason_
  std::string stopReason_;
};

}  // namespace qvt
