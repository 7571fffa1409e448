// A real JVM loads the library and calls its native methods, as the Java service does.
#include "support/jvm_host.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace qvt {
namespace {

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

TEST_F(JvmHostTest, StartPreparesTheRunAndTheJvmExitsCleanlyWhileItRuns) {
  test::writeFile(home.path() / "conf/sensor/Conf.properties",
                  "SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=3\nFLOW_HOLDING_DURATION=60\nKRT_IP=127.0.0.1\n");
  test::writeFile(home.path() / "QVT/FlowTemp/old.txt", "x");
  const test::JvmResult result = run(home.home() + "1000", "Starting analyser threads.", "exit");
  ASSERT_EQ(result.exitStatus, 0) << result.output;

  const std::vector<test::LogRecord> records = test::parseLog(logFile());
  ASSERT_GE(records.size(), 14u);
  const std::vector<std::string> m = messages();
  EXPECT_EQ(m[0], "Logger file opened and logger thread started.");
  EXPECT_EQ(m[1], "configFilePath is : " + home.home() + "conf/sensor/Conf.properties");
  EXPECT_EQ(m[2], "NIC is : qvt-none0");
  EXPECT_EQ(m[3], "Analyser thread count is : 3");
  EXPECT_EQ(m[6].rfind("Command to remove FlowTemp folder is : ", 0), 0u);
  EXPECT_EQ(m[7].rfind("Command to remove QVT folder is : ", 0), 0u);
  EXPECT_EQ(m[8].rfind("Command to make FlowTemp folder is : ", 0), 0u);
  EXPECT_EQ(m[9].rfind("QvtEngine version : ", 0), 0u) << m[9];
  EXPECT_EQ(m[10], "Starting dispatcher thread.");
  for (const test::LogRecord& r : records) {
    EXPECT_TRUE(r.level == "INFO" || r.level == "CONFIG" || r.level == "WARNING" || r.level == "ERROR") << r.level;
  }
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "QVT/FlowTemp"));
  EXPECT_TRUE(std::filesystem::is_empty(home.path() / "QVT/FlowTemp"));
}

TEST_F(JvmHostTest, StopEndsTheRunAndStartReturns) {
  test::writeFile(home.path() / "conf/sensor/Conf.properties", "SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=2\n");
  const test::JvmResult result = run(home.home() + "1000", "Starting analyser threads.", "stop");
  EXPECT_EQ(result.exitStatus, 0) << result.output;
}

TEST_F(JvmHostTest, MissingSettingsFileStillGivesALogAndACleanStop) {
  const test::JvmResult result =
      run(home.home() + "1000", "Error in reading the configFile, stopping packet capture.", "stop");
  EXPECT_EQ(result.exitStatus, 0) << result.output;
}

TEST_F(JvmHostTest, ArgumentNamingNoFolderDoesNotCrashTheJvm) {
  // No log can be opened, so the host waits for a message that never comes and gives up.
  const test::JvmResult result =
      test::runJvmHost(QVT_JAVA, QVT_JAVA_CLASSES, QVT_LIBRARY, QVT_SANITIZE_MODE,
                       (home.path() / "missing/qvt/1000").string(), logFile(), "never", "stop", 2);
  EXPECT_EQ(result.exitStatus, 2) << result.output;
}

}  // namespace
}  // namespace qvt
