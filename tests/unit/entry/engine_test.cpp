#include "entry/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
  // The thread uses engine, so engine is declared before thread_ and is fully built when the
  // thread starts. The argument is captured by copy because the constructor may return before
  // start has read it.
  explicit EngineRun(std::string argument) : thread_([this, argument] { engine.start(argument); }) {}
  // Covers a test that leaves early through a failed ASSERT: destroying a std::thread that is
  // still joinable would terminate the process. After stopAndWait the thread is no longer
  // joinable, so the run isn't stopped twice.
  ~EngineRun() {
    if (thread_.joinable()) stopAndWait();
  }
  // The running thread holds this object's address, so the object must stay where it was built.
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

// Parses the whole log again every 20 ms and compares entire messages, not parts of them. After 20
// s without a match it returns false, so the caller decides whether the test can go on.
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

// Keeps the order and number of the records, so an index into the result is also valid for the
// records.
std::vector<std::string> messages(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const LogRecord& r : records) out.push_back(r.message);
  return out;
}

// Gives the position of the first match, or -1 if there is none. The tests therefore read "at
// least 0" as logged and -1 as not logged, and compare two positions to check order.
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
  // An interface the host has no index for: one WARNING, and its records carry interface 0.
  EXPECT_EQ(std::count(m.begin(), m.end(),
                       "The capture interface has no index on this host, its records carry interface 0. Interface : "
                       "qvt-none0"),
            1);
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
  // The work folder of the last run stays as it was: no run goes on to replace it.
  test::writeFile(home.path() / "QVT/FlowTemp/temp_1.txt", "last run");
  {
    EngineRun run(home.home() + "1000");
    ASSERT_TRUE(waitForMessage(logFile(), "Starting analyser threads."));
    EXPECT_TRUE(run.engine.run.shutdown.stopPacketCapture());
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
  EXPECT_EQ(indexOf(m, "Command to remove QVT folder is : rmdir \"" + home.home() + "QVT\\\" /S /Q"), -1);
  EXPECT_EQ(test::readFile(home.path() / "QVT/FlowTemp/temp_1.txt"), "last run");
}

TEST_F(EngineTest, SettingsRecordsPassAnyLogLevelButLaterRecordsDoNot) {
  writeSettings("LOGLEVEL=5\nSENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=1\nKRT_IP=127.0.0.1\n");
  {
    EngineRun run(home.home() + "1000");
    ASSERT_TRUE(waitForMessage(logFile(), "Analyser thread count is : 1"));
    std::this_thread::sleep_for(200ms);
    run.stopAndWait();
  }
  const std::vector<std::string> m = messages(test::parseLog(logFile()));
  EXPECT_GE(indexOf(m, "specifiedLogLevel is : 5"), 0);
  EXPECT_GE(indexOf(m, "Analyser thread count is : 1"), 0);
  EXPECT_EQ(indexOf(m, "Starting dispatcher thread."), -1);
  EXPECT_EQ(indexOf(m, "Command to remove QVT folder is : rmdir \"" + home.home() + "QVT\\\" /S /Q"), -1);
}

TEST_F(EngineTest, RefusesASecondStartWhileARunIsActive) {
  // A replay of a pipe stays active while the pipe is open and empty.
  writeSettings("ANALYSER_THREADS_COUNT=1\nKRT_IP=127.0.0.1\n");
  const std::string pipe = (home.path() / "capture.pipe").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  Engine engine;
  Engine::ReplayReport report;
  std::thread replay([&] { report = engine.replay(home.home() + "1000", pipe); });
  const int writer = open(pipe.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string header = std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8) + std::string(8, '\0') +
                             std::string("\xff\xff\x00\x00\x01\x00\x00\x00", 8);
  EXPECT_EQ(write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
  const bool capturing = waitForMessage(logFile(), "Packet capture started.");
  testing::internal::CaptureStderr();
  const Engine::StartRefusal refusal = engine.start(home.home() + "2000");  // returns at once
  const std::string errors = testing::internal::GetCapturedStderr();
  close(writer);
  replay.join();
  ASSERT_TRUE(capturing);
  EXPECT_EQ(refusal, Engine::StartRefusal::RunActive);
  EXPECT_EQ(errors, "QvtEngine: a run is already active in this process, this start is refused.\n");
  // The active run's log is its own: the refused caller is told, the log is not.
  for (const LogRecord& r : test::parseLog(logFile())) EXPECT_EQ(r.message.find("already active"), std::string::npos);
  EXPECT_EQ(report.outcome, ReplayOutcome::ReadToEnd);
}

TEST_F(EngineTest, StartsANewRunAfterTheFirstHasEnded) {
  writeSettings("SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=1\nSKIP_PROTOCOLS=6\nKRT_IP=127.0.0.1\n");
  Engine engine;
  for (int runIndex = 0; runIndex < 2; ++runIndex) {
    std::thread starter([&] { engine.start(home.home() + "1000"); });
    std::this_thread::sleep_for(300ms);
    engine.stop();
    starter.join();
    writeSettings("SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=1\nKRT_IP=127.0.0.1\n");
  }
  // The second run reset what the first had set.
  EXPECT_EQ(engine.run.settings.skipProtocols, "");
  std::size_t opened = 0;
  for (const std::string& message : messages(test::parseLog(logFile()))) {
    if (message == "Starting dispatcher thread.") ++opened;
  }
  EXPECT_EQ(opened, 2u);
}

// A stop with no run active is not remembered: it writes nothing, and the next run is not ended
// by it (a replay then reads its whole file).
TEST_F(EngineTest, StopBeforeStartDoesNothing) {
  Engine engine;
  engine.stop();
  engine.stop();
  EXPECT_EQ(engine.lastRunEnd().kind, RunEndKind::NotEnded);
  EXPECT_FALSE(std::filesystem::exists(logFile()));

  const std::string capture = (home.path() / "two.pcap").string();
  test::writeFile(capture, std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8) + std::string(8, '\0') +
                               std::string("\xff\xff\x00\x00\x01\x00\x00\x00", 8));
  writeSettings("FLOW_HOLDING_DURATION=60\nKRT_IP=127.0.0.1\n");
  const Engine::ReplayReport report = engine.replay(home.home() + "0", capture);
  EXPECT_EQ(report.outcome, ReplayOutcome::ReadToEnd);
  EXPECT_EQ(engine.lastRunEnd().kind, RunEndKind::EndOfPackets);
}

// The run's SIGABRT handler is the run's only: after it the host's own disposition is back.
TEST_F(EngineTest, PutsBackTheAbortHandlerOfTheHostWhenTheRunEnds) {
  struct sigaction before {};
  sigaction(SIGABRT, nullptr, &before);
  const std::string capture = (home.path() / "empty.pcap").string();
  test::writeFile(capture, std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8) + std::string(8, '\0') +
                               std::string("\xff\xff\x00\x00\x01\x00\x00\x00", 8));
  writeSettings("FLOW_HOLDING_DURATION=60\n");
  Engine engine;
  engine.replay(home.home() + "0", capture);
  struct sigaction after {};
  sigaction(SIGABRT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
}

// A run that cannot capture ends by itself, in the order of a stop, and its last record says why.
struct SelfEndingRun {
  const char* name;
  const char* settings;  // nullptr: no settings file
  const char* reason;    // its start; after the home folder's path where the reason names a file
  bool reasonNamesSettingsFile;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const SelfEndingRun& c, std::ostream* out) { *out << c.name; }

const SelfEndingRun kSelfEndingRuns[] = {
    {"NoSettingsFile", nullptr, " cannot be read.", true},
    {"InterfaceThatDoesNotOpen", "SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=2\nKRT_IP=127.0.0.1\n",
     "the interface qvt-none0 cannot be opened : ", false},
};

class SelfEndingRunTest : public EngineTest, public ::testing::WithParamInterface<SelfEndingRun> {};

TEST_P(SelfEndingRunTest, StartReturnsAndTheLastRecordSaysWhy) {
  const SelfEndingRun& c = GetParam();
  if (c.settings) writeSettings(c.settings);
  Engine engine;
  std::atomic<bool> returned{false};
  std::thread host([&] {
    engine.start(home.home() + "1000");
    returned.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!returned.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const bool endedByItself = returned.load();
  if (!endedByItself) engine.stop();
  host.join();
  ASSERT_TRUE(endedByItself);

  const std::string reason = c.reasonNamesSettingsFile
                                 ? "the settings file " + home.home() + "conf/sensor/Conf.properties" + c.reason
                                 : c.reason;
  EXPECT_EQ(engine.lastRunEnd().kind, RunEndKind::CannotCapture);
  const std::string ended = engine.lastRunEnd().reason;
  EXPECT_EQ(ended.rfind(reason, 0), 0u) << ended;
  engine.logger.flushLogQueue();
  const std::vector<LogRecord> records = test::parseLog(logFile());
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back().level, "ERROR");
  EXPECT_EQ(records.back().category, "MAIN");
  EXPECT_EQ(records.back().message, "The run ends: " + ended);
  // The sender ends as in every run, with no cycle: the run captured nothing, so nothing was
  // exported and no statistics file was written.
  const std::vector<std::string> m = messages(records);
  const auto senderStop = indexOf(m, "Stop packet capture is set to true, stopping sender thread.");
  EXPECT_GE(senderStop, 0);
  EXPECT_LT(senderStop, static_cast<std::ptrdiff_t>(m.size()) - 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "Stop packet capture is set to true, stopping sender thread."), 1);
  EXPECT_EQ(indexOf(m, "Grouped hashmaps and sent flows."), -1);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "QVT/FlowTemp/temp_1.txt"));
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Runs, SelfEndingRunTest, ::testing::ValuesIn(kSelfEndingRuns),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvt
