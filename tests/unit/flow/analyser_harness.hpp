// A run with real analyser threads on a real batch ring, logging to a file of its own.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_stage.hpp"
#include "flow/analysis_stage.hpp"
#include "flow/hand_over.hpp"
#include "run/run_context.hpp"
#include "support/temp_dir.hpp"

namespace qvt::test {

class AnalyserHarness {
 public:
  AnalyserHarness() : run(logger) {
    logger.createLogFileAndQueue(folder.home() + "QVTLog.log");
    logger.startWriter();
  }

  // Starts `count` analysers, as the engine does.
  void start(std::uint32_t count) {
    run.shutdown.expectAnalysers(static_cast<std::int32_t>(count));
    for (std::uint32_t index = 0; index < count; ++index) {
      threads.emplace_back([this, index] { analyse(run, index, capture, grouper); });
    }
  }
  // Closes the ring, waits for the analysers and for the log to be written; returns the log lines.
  std::vector<std::string> finish() {
    capture.ring.close();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    logger.stopWriter();
    return readLines(folder.path() / "QVTLog.log");
  }

  TempDir folder;
  Logger logger;
  RunContext run;
  CaptureStage capture;
  HashMapGrouperSender grouper;
  std::vector<std::thread> threads;
};

inline std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

inline std::size_t countEndingWith(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : lines) {
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++n;
  }
  return n;
}

}  // namespace qvt::test
