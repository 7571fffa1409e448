// A home folder that cannot be used: a regular file, or nothing at all. The command-line host
// refuses it before a run; the library's start runs without a log, says so on standard error and
// returns once stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "entry/engine.hpp"
#include "support/collectors.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;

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

// The library has no one to refuse the argument to: the run starts without a log or settings,
// and its stop flag ends the capture side at once.
TEST_P(UnusableHomeTest, LibraryStartSaysOnStandardErrorThatThereIsNoLogAndReturnsOnStop) {
  Engine engine;
  std::atomic<bool> returned{false};
  testing::internal::CaptureStderr();
  std::thread host([&] {
    engine.start(home().string() + "/1000");
    returned.store(true);
  });
  auto waitFor = [](const auto& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return condition();
  };
  EXPECT_TRUE(waitFor([&] { return engine.run.stopPacketCapture.load(); }));
  engine.stop();
  EXPECT_TRUE(waitFor([&] { return returned.load(); }));
  host.join();
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(errors,
            "QvtEngine: unable to open the log file " + home().string() + "/logs/QVTLog.log, the run keeps no log.\n");
  EXPECT_FALSE(engine.logger.isFileOpen());
  // A missing home is made by the work-folder step, as the interpreter's mkdir makes every folder
  // on the way; a file stays as it is.
  if (GetParam().relativePath != "missing") expectFolderUntouched();
}

INSTANTIATE_TEST_SUITE_P(Homes, UnusableHomeTest, ::testing::ValuesIn(kUnusableHomes),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvt
