// The command-line host's answers to its own options and to a home folder it cannot use.
#include <gtest/gtest.h>

#include "support/collectors.hpp"
#include "support/log_capture.hpp"

namespace qvt {
namespace {

TEST(CommandLineTest, AnswersVersionAndHelp) {
  const test::CommandResult version = test::runCommand({QVT_ENGINE_CLI, "--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output.rfind("qvt-engine ", 0), 0u) << version.output;
  const test::CommandResult help = test::runCommand({QVT_ENGINE_CLI, "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.output.find("run"), std::string::npos);
  EXPECT_NE(test::runCommand({QVT_ENGINE_CLI}).exitStatus, 0);
}

TEST(CommandLineTest, MissingHomeFolderIsAnErrorWithoutARun) {
  test::TempDir dir;
  const test::CommandResult result = test::runCommand({QVT_ENGINE_CLI, "run", (dir.path() / "none").string()});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_NE(result.errors.find("no such home folder"), std::string::npos) << result.errors;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

TEST(CommandLineTest, UnreadableSettingsEndTheRunWithAnErrorAndTheLogRecords) {
  test::TempDir home;
  std::filesystem::create_directories(home.path() / "logs");
  const test::CommandResult result = test::runCommand({QVT_ENGINE_CLI, "run", home.path().string()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.errors.find("cannot read the settings file"), std::string::npos) << result.errors;
  bool logged = false;
  for (const test::LogRecord& r : test::parseLog(home.path() / "logs/QVTLog.log")) {
    logged = logged || (r.level == "ERROR" && r.message == "Error in reading the configFile, stopping packet capture.");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qvt
