// A run of the command-line host on the host end of a veth pair of the test's own: its home
// folder and settings, the process (started directly or behind a command that ends by exec'ing
// it), bounded traffic into the pair, and the run's records, read from its log or, where no log
// can be kept, from its console echo.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/collectors.hpp"
#include "support/frames.hpp"
#include "support/log_capture.hpp"
#include "support/veth_namespace.hpp"

namespace qvt::test {

using namespace std::chrono_literals;

// The last record before the trial read, which needs a packet within its five seconds.
inline constexpr const char* kCaptureReady = "No protocols are set to be skipped. skipProtocols is empty.";
inline constexpr const char* kCycleEnd = "Grouped hashmaps and sent flows.";

inline std::string shellWord(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class BoundaryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VethNamespace::available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    veth.emplace();
    std::filesystem::create_directories(home.path() / "logs");
  }

  // One-second cycles, every record echoed to standard output as well.
  void writeSettings(std::uint16_t collectorPort) {
    writeFile(home.path() / "conf/sensor/Conf.properties",
              "SENSOR_NIC=" + veth->hostInterface() +
                  "\nKRT_IP=127.0.0.1\nLISTENER_PORT=" + std::to_string(collectorPort) +
                  "\nFLOW_HOLDING_DURATION=1\nCAPTURE_PERIOD=1\nANALYSER_THREADS_COUNT=2\nDEBUG=1\n");
  }

  std::vector<std::string> engineCommand() const { return {QVT_ENGINE_CLI, "run", home.path().string()}; }

  // `prefix` runs first and ends by exec'ing the command, so that the signals of stop() reach the
  // host itself.
  void start(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& word : engineCommand()) argv.push_back(word);
    engine.emplace(argv, consoleFile(), errorFile());
  }

  // The host ends in order on SIGTERM; its exit status, -1 when it had to be killed.
  int stop() { return engine->stop(SIGTERM, 30000ms); }

  std::filesystem::path logFile() const { return home.path() / "logs/QVTLog.log"; }
  std::filesystem::path consoleFile() const { return work.path() / "engine.out"; }
  std::filesystem::path errorFile() const { return work.path() / "engine.err"; }
  std::filesystem::path statsFolder() const { return home.path() / "QVT/FlowTemp"; }

  // The log, or the console echo while the run has no log file.
  std::vector<LogRecord> records() const {
    return parseLog(std::filesystem::exists(logFile()) ? logFile() : consoleFile());
  }
  std::size_t countOf(const std::string& message) const {
    std::size_t count = 0;
    for (const LogRecord& r : records()) count += r.message == message ? 1u : 0u;
    return count;
  }
  bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  bool waitForCount(const std::string& message, std::size_t count, std::chrono::seconds limit = 30s) const {
    return waitUntil([&] { return countOf(message) >= count; }, limit);
  }

  // The packets that the analysers counted, from their batch records.
  std::uint64_t packetsAnalysed() const {
    std::uint64_t total = 0;
    const std::string lead = "Total packets : ";
    for (const LogRecord& r : records()) {
      if (r.category.rfind("ANALYSER", 0) == 0 && r.message.rfind(lead, 0) == 0) {
        total += std::stoull(r.message.substr(lead.size()));
      }
    }
    return total;
  }

  bool waitUntilAnalysed(std::uint64_t packets, std::chrono::seconds limit = 30s) const {
    return waitUntil([&] { return packetsAnalysed() >= packets; }, limit);
  }

  // From the moment the capture is about to read, one UDP frame every 50 ms, of `flows` flows
  // (source ports 41000 on), at most 2400 frames, until stopTraffic(): the trial read finds
  // packets, and a batch closes every capture period.
  void startTraffic(std::uint16_t flows) {
    ASSERT_TRUE(waitForCount(kCaptureReady, 1, 60s)) << readFile(errorFile());
    trafficStop_.store(false);
    traffic_ = std::thread([this, flows] {
      try {
        for (std::size_t i = 0; i < 2400 && !trafficStop_.load(); ++i) {
          FrameSpec spec;
          spec.srcPort = static_cast<std::uint16_t>(41000 + i % flows);
          spec.payload.assign(32, static_cast<std::uint8_t>(i));
          veth->sendFrame(buildFrame(spec));
          framesSent_.fetch_add(1);
          std::this_thread::sleep_for(50ms);
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << "traffic ended: " << error.what();
      }
    });
  }
  void stopTraffic() {
    trafficStop_.store(true);
    if (traffic_.joinable()) traffic_.join();
  }
  std::size_t framesSent() const { return framesSent_.load(); }

  void TearDown() override { stopTraffic(); }

  TempDir work;
  TempDir home;
  std::optional<VethNamespace> veth;
  std::optional<ChildProcess> engine;

 private:
  std::thread traffic_;
  // Sequentially consistent flags between the test and its traffic thread.
  std::atomic<bool> trafficStop_{false};
  std::atomic<std::size_t> framesSent_{0};
};

}  // namespace qvt::test
