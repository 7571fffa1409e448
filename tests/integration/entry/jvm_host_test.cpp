// A real JVM loads the library and calls its native methods, as the Java service does.
#include "support/jvm_host.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "support/log_capture.hpp"
#include "support/veth_namespace.hpp"

namespace qvt {
namespace {

// Each test gets a home of its own with the logs folder already there, so the log it reads comes
// from the JVMs it started itself.
class JvmHostTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(home.path() / "logs"); }
  std::string logFile() const { return (home.path() / "logs/QVTLog.log").string(); }
  test::JvmResult run(const std::string& argument, const std::string& message, const std::string& mode) {
    return test::runJvmHost(QVT_JAVA, QVT_JAVA_CLASSES, QVT_LIBRARY, QVT_SANITIZE_MODE, argument, logFile(), message,
                            mode, 60);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const test::LogRecord& r : test::parseLog(logFile())) out.push_back(r.message);
    return out;
  }
  test::TempDir home;
};

// The JVM ends while the capture waits for its first packet on a quiet interface of the test's own.
TEST_F(JvmHostTest, StartPreparesTheRunAndTheJvmExitsCleanlyWhileItRuns) {
  if (!test::VethNamespace::available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
  const test::VethNamespace veth;
  test::writeFile(home.path() / "conf/sensor/Conf.properties",
                  "SENSOR_NIC=" + veth.hostInterface() +
                      "\nANALYSER_THREADS_COUNT=3\nFLOW_HOLDING_DURATION=60\nKRT_IP=127.0.0.1\n");
  // A leftover from an earlier run, so that the empty FlowTemp at the end shows that the start
  // cleared it.
  test::writeFile(home.path() / "QVT/FlowTemp/old.txt", "x");
  const test::JvmResult result =
      run(home.home() + "1000", "No protocols are set to be skipped. skipProtocols is empty.", "exit");
  ASSERT_EQ(result.exitStatus, 0) << result.output;

  const std::vector<test::LogRecord> records = test::parseLog(logFile());
  // Guards the fixed indexes below, which go up to m[10]. The JVM has exited by now, so messages()
  // reads the same finished log and m lines up with records.
  ASSERT_GE(records.size(), 14u);
  const std::vector<std::string> m = messages();
  EXPECT_EQ(m[0], "Logger file opened and logger thread started.");
  EXPECT_EQ(m[1], "configFilePath is : " + home.home() + "conf/sensor/Conf.properties");
  EXPECT_EQ(m[2], "NIC is : " + veth.hostInterface());
  EXPECT_EQ(m[3], "Analyser thread count is : 3");
  // Position 0 makes rfind a prefix test; the command after the colon is left out of the
  // comparison.
  EXPECT_EQ(m[6].rfind("Command to remove FlowTemp folder is : ", 0), 0u);
  EXPECT_EQ(m[7].rfind("Command to remove QVT folder is : ", 0), 0u);
  EXPECT_EQ(m[8].rfind("Command to make FlowTemp folder is : ", 0), 0u);
  EXPECT_EQ(m[9].rfind("QvtEngine version : ", 0), 0u) << m[9];
  EXPECT_EQ(m[10], "Starting dispatcher thread.");
  // Goes over the whole log, including the records not checked by index above.
  for (const test::LogRecord& r : records) {
    EXPECT_TRUE(r.level == "INFO" || r.level == "CONFIG" || r.level == "WARNING" || r.level == "ERROR") << r.level;
  }
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "QVT/FlowTemp"));
  EXPECT_TRUE(std::filesystem::is_empty(home.path() / "QVT/FlowTemp"));
}

TEST_F(JvmHostTest, StopEndsTheRunAndStartReturns) {
  // qvt-none0 cannot be opened, so this test needs no root: the run starts its analyser threads
  // without ever capturing.
  test::writeFile(home.path() / "conf/sensor/Conf.properties", "SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=2\n");
  const test::JvmResult result = run(home.home() + "1000", "Starting analyser threads.", "stop");
  EXPECT_EQ(result.exitStatus, 0) << result.output;
}

// After the run the JVM's own abort is the JVM's: it ends by SIGABRT (status 134, with a core
// dump where the system keeps them), and the library's handler is not in the way.
TEST_F(JvmHostTest, AbortOfTheJvmAfterTheRunEndsByTheSignal) {
  test::writeFile(home.path() / "conf/sensor/Conf.properties", "SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=2\n");
  rlimit before{};
  getrlimit(RLIMIT_CORE, &before);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);  // the JVM inherits it: no core file in the test
  const test::JvmResult result =
      test::runJvmHost(QVT_JAVA, QVT_JAVA_CLASSES, QVT_LIBRARY, QVT_SANITIZE_MODE, home.home() + "1000", logFile(),
                       "Starting analyser threads.", "stop-then-out-of-memory", 60,
                       "-Xmx64m -XX:+CrashOnOutOfMemoryError -XX:ErrorFile=" + (home.path() / "hs_err.log").string());
  setrlimit(RLIMIT_CORE, &before);
  EXPECT_EQ(result.exitStatus, 128 + SIGABRT) << result.output;
  for (const std::string& message : messages()) EXPECT_EQ(message.find("Caught signal"), std::string::npos);
}

// No settings are written here, only the logs folder exists. The line about the unreadable file is
// what the host waits for before it stops the run.
TEST_F(JvmHostTest, MissingSettingsFileStillGivesALogAndACleanStop) {
  const test::JvmResult result =
      run(home.home() + "1000", "Error in reading the configFile, stopping packet capture.", "stop");
  EXPECT_EQ(result.exitStatus, 0) << result.output;
}

// A run that cannot capture ends by itself: start returns to the JVM with no stop, and the
// log's last record says why.
TEST_F(JvmHostTest, RunsThatCannotCaptureReturnFromStartByThemselves) {
  struct Case {
    const char* settings;  // nullptr: no settings file
    std::string lastRecordStart;
  };
  const Case cases[] = {
      {nullptr, "The run ends: the settings file " + home.home() + "conf/sensor/Conf.properties cannot be read."},
      {"SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=2\nKRT_IP=127.0.0.1\n",
       "The run ends: the interface qvt-none0 cannot be opened : "},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(logFile());
    std::filesystem::remove(home.path() / "conf/sensor/Conf.properties");
    if (c.settings) test::writeFile(home.path() / "conf/sensor/Conf.properties", c.settings);
    const test::JvmResult result =
        test::runJvmHost(QVT_JAVA, QVT_JAVA_CLASSES, QVT_LIBRARY, QVT_SANITIZE_MODE, home.home() + "1000", logFile(),
                         "Starting analyser threads.", "ends", 20);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    const std::vector<test::LogRecord> records = test::parseLog(logFile());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, "ERROR");
    EXPECT_EQ(records.back().category, "MAIN");
    EXPECT_EQ(records.back().message.rfind(c.lastRecordStart, 0), 0u) << records.back().message;
  }
}

TEST_F(JvmHostTest, NullArgumentIsALineOnStandardErrorNotACrash) {
  const test::JvmResult result = test::runJvmHost(QVT_JAVA, QVT_JAVA_CLASSES, QVT_LIBRARY, QVT_SANITIZE_MODE, "unused",
                                                  logFile(), "unused", "null-argument", 20);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  // The program's output is searched, not the log, because the run that would write a log does not
  // start.
  EXPECT_NE(result.output.find("QvtEngine: start was called with a null argument, the run does not start."),
            std::string::npos)
      << result.output;
}

TEST_F(JvmHostTest, ArgumentNamingNoFolderDoesNotCrashTheJvm) {
  // No log can be opened, so the host waits for a message that never comes and gives up.
  const test::JvmResult result =
      test::runJvmHost(QVT_JAVA, QVT_JAVA_CLASSES, QVT_LIBRARY, QVT_SANITIZE_MODE,
                       (home.path() / "missing/qvt/1000").string(), logFile(), "never", "stop", 2);
  // Exactly 2, not just any failure: it tells the host's giving up from a JVM that crashed.
  EXPECT_EQ(result.exitStatus, 2) << result.output;
}

}  // namespace
}  // namespace qvt
