// Folders the run cannot write: the log folder, and the folder of the statistics files. Each is
// made read-only by a bind mount in a mount namespace of the host process's own, so that neither
// root's privileges nor the machine's mounts come into it. The run exports all the same and ends
// in order on SIGTERM.
#include <gtest/gtest.h>

#include "boundary_run.hpp"

namespace qvt {
namespace {

using namespace test;

class ReadOnlyFolderTest : public BoundaryRunTest {
 protected:
  void SetUp() override {
    BoundaryRunTest::SetUp();
    if (IsSkipped()) return;
    if (!programAvailable("unshare")) GTEST_SKIP() << "needs unshare (util-linux)";
    collector.emplace();
    writeSettings(collector->port());
  }

  // The host runs in a private mount namespace in which `folder` is read-only.
  void startWithReadOnly(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::string quoted = shellWord(folder.string());
    start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
           "mount --bind " + quoted + " " + quoted + " && mount -o remount,bind,ro " + quoted +
               " && exec \"$0\" \"$@\""});
  }

  // Both templates of a cycle arrive at the collector.
  void expectExports() {
    bool ipv4 = false;
    bool ipv6 = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(ipv4 && ipv6) && std::chrono::steady_clock::now() < deadline) {
      const std::optional<Datagram> packet = collector->receive(1000ms);
      if (!packet || packet->size() < 26 || (*packet)[20] != 0 || (*packet)[21] != 0) continue;
      const int templateId = (*packet)[24] << 8 | (*packet)[25];
      ipv4 = ipv4 || templateId == 257;
      ipv6 = ipv6 || templateId == 259;
    }
    EXPECT_TRUE(ipv4 && ipv6);
  }

  std::optional<UdpReceiver> collector;
};

TEST_F(ReadOnlyFolderTest, RunWithoutALogSaysSoOnStandardErrorAndStillExports) {
  startWithReadOnly(home.path() / "logs");
  startTraffic(4);
  expectExports();
  ASSERT_TRUE(waitForCount(kCycleEnd, 2));
  EXPECT_EQ(stop(), 0) << readFile(errorFile());

  EXPECT_FALSE(std::filesystem::exists(logFile()));
  // The notice first; after it only the run's WARNING and ERROR records, as they were echoed
  // (a cycle may come before the capture is open, and say so).
  const std::vector<std::string> errors = readLines(errorFile());
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(),
            "QvtEngine: unable to open the log file " + home.home() + "logs/QVTLog.log, the run keeps no log.");
  for (std::size_t i = 1; i < errors.size(); ++i) {
    const LogRecord r = parseLogLine(errors[i]);
    EXPECT_TRUE(r.level == "WARNING" || r.level == "ERROR") << errors[i];
  }
  // The console echo shows the run from its start to its orderly end.
  const std::vector<LogRecord> echoed = parseLog(consoleFile());
  ASSERT_FALSE(echoed.empty());
  EXPECT_EQ(echoed.front().message, "configFilePath is : " + home.home() + "conf/sensor/Conf.properties");
  EXPECT_EQ(countOf("Stop packet capture is set to true, stopping sender thread."), 1u);
  EXPECT_TRUE(std::filesystem::exists(statsFolder() / "temp_1.txt"));
}

TEST_F(ReadOnlyFolderTest, StatisticsFileThatCannotBeWrittenIsAnErrorEveryCycle) {
  startWithReadOnly(statsFolder());
  startTraffic(4);
  expectExports();
  ASSERT_TRUE(waitForCount(kCycleEnd, 3));
  EXPECT_EQ(stop(), 0) << readFile(errorFile());

  std::size_t cycles = 0;
  std::vector<std::string> statsErrors;
  for (const LogRecord& r : parseLog(logFile())) {
    if (r.message == kCycleEnd) ++cycles;
    if (r.level == "ERROR") statsErrors.push_back(r.category + " " + r.function + " " + r.message);
    EXPECT_NE(r.level, "EXCEPTION") << r.message;
  }
  ASSERT_GE(cycles, 3u);
  // One record for each cycle, naming the file of its turn in the rotation.
  ASSERT_EQ(statsErrors.size(), cycles);
  for (std::size_t i = 0; i < cycles; ++i) {
    EXPECT_EQ(statsErrors[i], "SENDER HashMapGrouperSender::groupAndSendFlows Unable to open the statistics file : " +
                                  home.home() + "QVT/FlowTemp/temp_" + std::to_string(i % 20 + 1) + ".txt");
  }
  EXPECT_TRUE(std::filesystem::is_empty(statsFolder()));
  // The command shows the same ERROR records on standard error, one line each, beside the
  // run's warnings.
  std::size_t echoed = 0;
  for (const std::string& line : readLines(errorFile())) {
    const LogRecord r = parseLogLine(line);
    if (r.level == "ERROR") {
      EXPECT_EQ(r.category, "SENDER") << line;
      ++echoed;
    } else {
      EXPECT_EQ(r.level, "WARNING") << line;
    }
  }
  EXPECT_EQ(echoed, cycles);
}

}  // namespace
}  // namespace qvt
