// A home folder that cannot be used: a regular file, nothing at all, or no name. The command-line
// host and the library both refuse it before a run, and neither makes nor removes anything.
#include <gtest/gtest.h>

#include <filesystem>

#include "entry/engine.hpp"
#include "support/collectors.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

struct UnusableHome {
  const char* name;
  std::string relativePath;  // under the test's folder, which holds one regular file "file"
  std::string cliMessage;    // what the command-line host says, followed by the path
};

void PrintTo(const UnusableHome& home, std::ostream* out) { *out << home.name; }

const UnusableHome kUnusableHomes[] = {
    {"RegularFile", "file", "qvt-engine: not a folder: "},
    {"Missing", "missing", "qvt-engine: no such home folder: "},
    {"BelowARegularFile", "file/home", "qvt-engine: no such home folder: "},
};

class UnusableHomeTest : public ::testing::TestWithParam<UnusableHome> {
 protected:
  UnusableHomeTest() { test::writeFile(dir.path() / "file", "not a folder\n"); }
  std::filesystem::path home() const { return dir.path() / GetParam().relativePath; }
  // Nothing was made beside the file, and the file is as it was.
  void expectFolderUntouched() const {
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(test::readFile(dir.path() / "file"), "not a folder\n");
  }
  test::TempDir dir;
};

TEST_P(UnusableHomeTest, CommandLineHostEndsWithStatusTwoAndNamesTheHome) {
  const test::CommandResult result = test::runCommand({QVT_ENGINE_CLI, "run", home().string()});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.errors, GetParam().cliMessage + home().string() + "\n");
  EXPECT_EQ(result.output, "");
  expectFolderUntouched();
}

// The library refuses the same homes, at once: one line on standard error (there is no log to
// write to), and nothing made or removed.
TEST_P(UnusableHomeTest, LibraryStartIsRefusedOnStandardErrorAndTouchesNothing) {
  Engine engine;
  testing::internal::CaptureStderr();
  const Engine::StartRefusal refusal = engine.start(home().string() + "/1000");
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(refusal, Engine::StartRefusal::NoHome);
  EXPECT_EQ(errors, "QvtEngine: " + GetParam().cliMessage.substr(std::string("qvt-engine: ").size()) + "\"" +
                        home().string() + "/\", the run does not start.\n");
  EXPECT_FALSE(engine.logger.isFileOpen());
  expectFolderUntouched();
  // The refusal is the run's end, for a host that asks.
  EXPECT_EQ(engine.lastRunEnd().kind, RunEndKind::Failed);
}

INSTANTIATE_TEST_SUITE_P(Homes, UnusableHomeTest, ::testing::ValuesIn(kUnusableHomes),
                         [](const auto& param) { return std::string(param.param.name); });

// An argument without a folder is no home: the current folder is not taken for one.
TEST(EmptyHomeTest, LibraryStartIsRefusedAndTheCurrentFolderStaysEmpty) {
  test::TempDir current;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(current.path());
  Engine engine;
  testing::internal::CaptureStderr();
  const Engine::StartRefusal refusal = engine.start("1000");
  const std::string errors = testing::internal::GetCapturedStderr();
  std::filesystem::current_path(before);

  EXPECT_EQ(refusal, Engine::StartRefusal::NoHome);
  EXPECT_EQ(errors, "QvtEngine: no home folder given: \"1000\", the run does not start.\n");
  EXPECT_TRUE(std::filesystem::is_empty(current.path()));
}

TEST(EmptyHomeTest, CommandLineHostRefusesAnEmptyHome) {
  const test::CommandResult result = test::runCommand({QVT_ENGINE_CLI, "run", ""});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.errors, "qvt-engine: no home folder given: \n");
}

}  // namespace
}  // namespace qvt
