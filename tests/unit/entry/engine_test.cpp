#include "entry/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/log_capture.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::LogRecord;

// Runs an engine's start on its own thread, as a Java service does.
class EngineRun {
 public:
  explicit EngineRun(std::string argument) : thread_([this, argument] { engine.start(argument); }) {}
  ~EngineRun() {
    if (thread_.joinable()) stopAndWait();
  }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // Stops the run and waits until start has returned.
  void stopAndWait() {
    engine.stop();
    thread_.join();
  }

  Engine engine;

 private:
  std::thread thread_;
};

bool waitForMessage(const std::filesystem::path& log, const std::string& message) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const LogRecord& r : test::parseLog(log)) {
      if (r.message == message) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<std::string> messages(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const LogRecord& r : records) out.push_back(r.message);
  return out;
}

std::ptrdiff_t indexOf(const std::vector<std::string>& list, const std::string& item) {
  const auto it = std::find(list.begin(), list.end(), item);
  return it == list.end() ? -1 : it - list.begin();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(home.path() / "logs"); }
  std::filesystem::path logFile() const { return home.path() / "logs/QVTLog.log"; }
  void writeSettings(const std::string& text) const {
    test::writeFile(home.path() / "conf/sensor/Conf.properties", text);
  }
  test::TempDir home;
};

TEST_F(EngineTest, PreparesTheRunInOrderAndEndsOnStop) {
  writeSettings("SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=2\nFLOW_HOLDING_DURATION=1\nKRT_IP=127.0.0.1\n");
  test::writeFile(home.path() / "QVT/FlowTemp/temp_1.txt", "stale");
  test::writeFile(home.path() / "QVT/other.txt", "stale");
  {
    EngineRun run(home.home() + "1000");
    ASSERT_TRUE(waitForMessage(logFile(), "Starting analyser threads."));
    run.stopAndWait();
  }
  const std::vector<LogRecord> records = test::parseLog(logFile());
  const std::vector<std::string> m = messages(records);
  const std::string win = home.home();
  const std::vector<std::string> start(m.begin(), m.begin() + 9);
  const std::vector<std::string> expectedStart = {
      "Logger file opened and logger thread started.",
      "configFilePath is : " + home.home() + "conf/sensor/Conf.properties",
      "NIC is : qvt-none0",
      "Analyser thread count is : 2",
      "Flow holding duration for sender thread is : 1s",
      "serverIP is : 127.0.0.1",
      "Command to remove FlowTemp folder is : rmdir \"" + win + "QVT\\FlowTemp\\\" /S /Q",
      "Command to remove QVT folder is : rmdir \"" + win + "QVT\\\" /S /Q",
      "Command to make FlowTemp folder is : mkdir \"" + win + "QVT\\FlowTemp\\\"",
  };
  EXPECT_EQ(start, expectedStart);
  for (std::size_t i = 6; i < 9; ++i) {
    EXPECT_EQ(records[i].level, "CONFIG");
    EXPECT_EQ(records[i].category, "MAIN");
    EXPECT_NE(records[i].location.find("->Java_com_quorvane_qvt_jni_QvtJNI_start:"), std::string::npos);
  }
  const auto dispatcher = indexOf(m, "Starting dispatcher thread.");
  const auto producer = indexOf(m, "Starting producer thread.");
  const auto sender = indexOf(m, "Starting sender thread.");
  const auto analysers = indexOf(m, "Starting analyser threads.");
  EXPECT_GT(dispatcher, 8);
  // The engine's version, after the settings and just before the first thread starts.
  ASSERT_GT(dispatcher, 0);
  EXPECT_EQ(m[static_cast<std::size_t>(dispatcher - 1)].rfind("QvtEngine version : ", 0), 0u);
  EXPECT_LT(dispatcher, producer);
  EXPECT_LT(producer, sender);
  EXPECT_LT(sender, analysers);

  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "QVT/FlowTemp"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "QVT/other.txt"));
  // The last export of the run may have written its statistics file afresh; the old one is gone.
  EXPECT_NE(test::readFile(home.path() / "QVT/FlowTemp/temp_1.txt"), "stale");
}

TEST_F(EngineTest, MissingSettingsFileStopsThePipelineButNotTheLog) {
  {
    EngineRun run(home.home() + "1000");
    ASSERT_TRUE(waitForMessage(logFile(), "Starting analyser threads."));
    EXPECT_TRUE(run.engine.run.stopPacketCapture.load());
    ASSERT_TRUE(waitForMessage(logFile(), "Stopping analysis thread as stopPacketCapture is set to TRUE."));
    run.stopAndWait();
  }
  const std::vector<LogRecord> records = test::parseLog(logFile());
  std::size_t analyserErrors = 0;
  for (const LogRecord& r : records) {
    if (r.message == "Stopping analysis thread as stopPacketCapture is set to TRUE.") {
      ++analyserErrors;
      EXPECT_EQ(r.level, "ERROR");
      EXPECT_EQ(r.category, "ANALYSER");
    }
  }
  EXPECT_EQ(analyserErrors, 10u);
  const std::vector<std::string> m = messages(records);
  EXPECT_GE(indexOf(m, "Error in reading the configFile, stopping packet capture."), 0);
  EXPECT_EQ(indexOf(m, "Didn't receive analyser thread count, count is set by default to : 10"), -1);
}

TEST_F(EngineTest, SettingsRecordsPassAnyLogLevelButLaterRecordsDoNot) {
  writeSettings("LOGLEVEL=5\nSENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=0\n");
  {
    EngineRun run(home.home() + "1000");
    ASSERT_TRUE(waitForMessage(logFile(), "Analyser thread count is : 0"));
    std::this_thread::sleep_for(200ms);
    run.stopAndWait();
  }
  const std::vector<std::string> m = messages(test::parseLog(logFile()));
  EXPECT_GE(indexOf(m, "specifiedLogLevel is : 5"), 0);
  EXPECT_GE(indexOf(m, "Analyser thread count is : 0"), 0);
  EXPECT_EQ(indexOf(m, "Starting dispatcher thread."), -1);
  EXPECT_EQ(indexOf(m, "Command to remove QVT folder is : rmdir \"" + home.home() + "QVT\\\" /S /Q"), -1);
}

TEST_F(EngineTest, RefusesASecondStartWhileARunIsActive) {
  writeSettings("SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=1\n");
  {
    EngineRun run(home.home() + "1000");
    ASSERT_TRUE(waitForMessage(logFile(), "Starting analyser threads."));
    run.engine.start(home.home() + "2000");  // returns at once
    ASSERT_TRUE(waitForMessage(logFile(), "A run is already active in this process, ignoring this start."));
    run.stopAndWait();
  }
}

TEST_F(EngineTest, StartsANewRunAfterTheFirstHasEnded) {
  writeSettings("SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=1\nSKIP_PROTOCOLS=6\n");
  Engine engine;
  for (int runIndex = 0; runIndex < 2; ++runIndex) {
    std::thread starter([&] { engine.start(home.home() + "1000"); });
    std::this_thread::sleep_for(300ms);
    engine.stop();
    starter.join();
    writeSettings("SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=1\n");
  }
  // The second run reset what the first had set.
  EXPECT_EQ(engine.run.settings.skipProtocols, "");
  std::size_t opened = 0;
  for (const std::string& message : messages(test::parseLog(logFile()))) {
    if (message == "Starting dispatcher thread.") ++opened;
  }
  EXPECT_EQ(opened, 2u);
}

TEST_F(EngineTest, StopBeforeStartDoesNothing) {
  Engine engine;
  engine.stop();
  engine.stop();
  SUCCEED();
}

}  // namespace
}  // namespace qvt
