// SIGABRT and the process's end on Windows, where a death test runs its statement in a fresh
// process: the log lies at a fixed place that both processes know.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "logging/logger.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

std::vector<std::string> messagesIn(const std::filesystem::path& file) {
  std::vector<std::string> messages;
  for (const std::string& line : test::readLines(file)) {
    std::size_t at = 0;
    for (int i = 0; i < 4 && at != std::string::npos; ++i) {
      at = line.find(" | ", at);
      if (at != std::string::npos) at += 3;
    }
    if (at != std::string::npos) messages.push_back(line.substr(at));
  }
  return messages;
}

class WindowsLoggerExit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the parent clears it: the death test's own process writes into it.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) std::filesystem::remove(logPath());
  }
  static std::filesystem::path logPath() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::filesystem::temp_directory_path() / ("qvt-" + std::string(test->name()) + ".log");
  }
};

// The default action of SIGABRT ends the process with status 3, as without the logger.
TEST_F(WindowsLoggerExit, FlushesTheQueueOnSigabrtThenHandsItToTheDefaultAction) {
  EXPECT_EXIT(
      {
        Logger logger;
        logger.createLogFileAndQueue(logPath().string());
        QVT_LOG(logger, LogLevel::Error, "MAIN", "f", "queued before abort");
        std::abort();
      },
      ::testing::ExitedWithCode(3), "");
  const std::vector<std::string> expected = {
      "Logger file opened and logger thread started.", "queued before abort",
      "Caught signal " + std::to_string(SIGABRT) + ", flushing logs in queue to file.",
      "Killing process since SIGABRT was received."};
  EXPECT_EQ(messagesIn(logPath()), expected);
  std::filesystem::remove(logPath());
}

TEST_F(WindowsLoggerExit, WritesOutQueuedRecordsWhenTheProcessExits) {
  EXPECT_EXIT(
      {
        auto* logger = new Logger();
        logger->createLogFileAndQueue(logPath().string());
        QVT_LOG(*logger, LogLevel::Info, "MAIN", "f", "queued at exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> messages = messagesIn(logPath());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "queued at exit");
  std::filesystem::remove(logPath());
}

}  // namespace
}  // namespace qvt
