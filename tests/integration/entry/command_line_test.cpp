// The command-line host's answers to its own options and to a home folder it cannot use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "support/collectors.hpp"
#include "support/log_capture.hpp"

namespace qvt {
namespace {

TEST(CommandLineTest, AnswersVersionAndHelp) {
  const test::CommandResult version = test::runCommand({QVT_ENGINE_CLI, "--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output.rfind("qvt-engine ", 0), 0u) << version.output;
  // The capture library's own version line.
  EXPECT_NE(version.output.find("\nlibpcap version "), std::string::npos) << version.output;
  const test::CommandResult help = test::runCommand({QVT_ENGINE_CLI, "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.output.find("run"), std::string::npos);
  // Each entry is searched for with its exact spacing, so a change to the help layout or to a
  // status needs a change here. The tests below rely on statuses 1, 2 and 3.
  for (const char* status : {"  0  done", "  1  cannot capture", "  2  usage", "  3  the home folder is in use",
                             "  4  a replay read its whole file", "SIGHUP"}) {
    EXPECT_NE(help.output.find(status), std::string::npos) << status << "\n" << help.output;
  }
}

TEST(CommandLineTest, UsageErrorsExitWithTheUsageStatus) {
  // In turn: no command, a run and a replay without their operand, an unknown command, one operand
  // too many, an unknown option and a collector that is no usable address.
  const std::vector<std::vector<std::string>> usages = {{},
                                                        {"run"},
                                                        {"replay"},
                                                        {"frobnicate"},
                                                        {"run", "/tmp", "extra"},
                                                        {"replay", "x.pcap", "--bogus"},
                                                        {"replay", "x.pcap", "--collector", "nowhere"}};
  for (const std::vector<std::string>& arguments : usages) {
    // The program comes first in argv, so the empty entry runs it with no arguments at all.
    std::vector<std::string> argv = {QVT_ENGINE_CLI};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const test::CommandResult result = test::runCommand(argv);
    EXPECT_EQ(result.exitStatus, 2) << testing::PrintToString(arguments) << result.errors;
    EXPECT_FALSE(result.errors.empty()) << testing::PrintToString(arguments);
  }
}

// Another process holds the home folder (here the test itself, as a run or the library would):
// a run and a replay on it refuse, name the holder, leave its work folder alone and exit 3.
TEST(CommandLineTest, HomeHeldByAnotherProcessIsRefusedNamingIt) {
  test::TempDir home;
  std::filesystem::create_directories(home.path() / "logs");
  std::filesystem::create_directories(home.path() / "QVT/FlowTemp");
  // A statistics file as an earlier run would leave it. It serves as a marker: a refused start
  // that cleared or rewrote the work folder would change it.
  test::writeFile(home.path() / "QVT/FlowTemp/temp_1.txt", "1,0,1,1");
  test::writeFile(home.path() / "conf/sensor/Conf.properties", "SENSOR_NIC=lo\nKRT_IP=127.0.0.1\n");
  // O_CLOEXEC keeps the descriptor out of the engines started below, so the lock is held by this
  // process alone.
  const int lock = open((home.path() / "QVT.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  // LOCK_NB makes the test fail at once, instead of hanging, if the lock cannot be had.
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string pid = std::to_string(getpid());
  // The holder's process number on a line of its own, for instance 4321 and a newline, 5 bytes.
  // The refusals below must quote the same number.
  ASSERT_EQ(write(lock, (pid + "\n").data(), pid.size() + 1), static_cast<ssize_t>(pid.size() + 1));

  const std::string capture = std::string(QVT_SOURCE_DIR) + "/tests/data/demo.pcap";
  // The two commands name the home folder differently, run as its operand and replay through
  // --home, and both must meet the lock.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{QVT_ENGINE_CLI, "run", home.path().string()},
        std::vector<std::string>{QVT_ENGINE_CLI, "replay", capture, "--home", home.path().string()}}) {
    const test::CommandResult result = test::runCommand(argv);
    EXPECT_EQ(result.exitStatus, 3) << argv[1] << result.errors;
    EXPECT_NE(result.errors.find("in use by process " + pid + " ("), std::string::npos) << result.errors;
    EXPECT_EQ(result.output, "");
  }
  EXPECT_EQ(test::readFile(home.path() / "QVT/FlowTemp/temp_1.txt"), "1,0,1,1");
  std::size_t refusals = 0;
  for (const test::LogRecord& r : test::parseLog(home.path() / "logs/QVTLog.log")) {
    // A CONFIG record would show that the settings were read, so the refusal has to come before
    // that step.
    if (r.level == "CONFIG") ADD_FAILURE() << "a refused start read the settings: " << r.message;
    refusals += r.level == "ERROR" && r.message.find("The home folder is in use by process " + pid) == 0 ? 1u : 0u;
  }
  // One ERROR record from each of the two starts: a refusal goes into the home folder's log as
  // well as to standard error.
  EXPECT_EQ(refusals, 2u);
  // Closing the only descriptor also releases the lock.
  close(lock);
}

// An absent home folder counts as a usage error, hence status 2, and the attempt must not create
// the folder as a side effect.
TEST(CommandLineTest, MissingHomeFolderIsAnErrorWithoutARun) {
  test::TempDir dir;
  const test::CommandResult result = test::runCommand({QVT_ENGINE_CLI, "run", (dir.path() / "none").string()});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_NE(result.errors.find("no such home folder"), std::string::npos) << result.errors;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

// A settings file that cannot be read, whatever stands in its place, ends the command at once
// with the reason on standard error; a FIFO is never waited on.
TEST(CommandLineTest, UnreadableSettingsEndTheRunWithAnErrorAndTheLogRecords) {
  const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> cases = {
      {"missing", [](const std::filesystem::path&) {}},
      {"folder", [](const std::filesystem::path& file) { std::filesystem::create_directories(file); }},
      {"fifo", [](const std::filesystem::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    test::TempDir home;
    std::filesystem::create_directories(home.path() / "logs");
    std::filesystem::create_directories(home.path() / "conf/sensor");
    make(home.path() / "conf/sensor/Conf.properties");
    const test::CommandResult result = test::runCommand({QVT_ENGINE_CLI, "run", home.path().string()});
    EXPECT_EQ(result.exitStatus, 1);
    // The reason itself, not only where to look for it.
    EXPECT_NE(result.errors.find("the run cannot capture: the settings file " + home.path().string() +
                                 "/conf/sensor/Conf.properties cannot be read."),
              std::string::npos)
        << result.errors;
    bool logged = false;
    for (const test::LogRecord& r : test::parseLog(home.path() / "logs/QVTLog.log")) {
      logged =
          logged || (r.level == "ERROR" && r.message == "Error in reading the configFile, stopping packet capture.");
    }
    EXPECT_TRUE(logged);
  }
}

// A service's journal names a collector that cannot be used, with the key and the value as read:
// a value refused by the settings reader once, as its record; a missing one as KRT_IP "". The
// other problems of the run show there too, as their records.
TEST(CommandLineTest, UnusableCollectorIsSaidOnStandardErrorWithKeyAndValue) {
  const std::pair<const char*, const char*> cases[] = {{"KRT_IP=collector.example\n", "collector.example"},
                                                       {"", "KRT_IP \"\""}};
  for (const auto& [line, said] : cases) {
    test::TempDir home;
    std::filesystem::create_directories(home.path() / "logs");
    test::writeFile(home.path() / "conf/sensor/Conf.properties",
                    std::string("SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=1\n") + line);
    const test::CommandResult result = test::runCommand({QVT_ENGINE_CLI, "run", home.path().string()});
    EXPECT_EQ(result.exitStatus, 1) << result.errors;
    std::size_t times = 0;
    std::istringstream lines(result.errors);
    for (std::string text; std::getline(lines, text);) {
      if (text.find(said) == std::string::npos) continue;
      ++times;
      EXPECT_NE(text.find("KRT_IP"), std::string::npos) << text;
    }
    EXPECT_EQ(times, 1u) << result.errors;
    // The run's end is an ERROR record, echoed as it was made: without a collector it cannot go on.
    EXPECT_NE(result.errors.find("| ERROR           | MAIN            |"), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("| The run ends: the exporter socket cannot be created."), std::string::npos)
        << result.errors;
  }
}

// A machine without libpcap, or with a file of its name that is something else: in a mount
// namespace of the test's own, the system's libpcap is covered by a text file, so every name the
// engine tries fails. --version still answers; a run and a replay end with status 1, naming every
// name tried and why each failed.
TEST(CommandLineTest, WithoutACaptureLibraryVersionSaysSoAndRunAndReplayEndWithStatusOne) {
  test::TempDir home;
  std::filesystem::create_directories(home.path() / "logs");
  test::writeFile(home.path() / "conf/sensor/Conf.properties", "SENSOR_NIC=lo\nKRT_IP=127.0.0.1\n");
  const std::filesystem::path cover = home.path() / "not-a-library";
  test::writeFile(cover, "not a library\n");
  const std::string library = std::filesystem::canonical(QVT_SYSTEM_PCAP).string();
  const auto withoutLibpcap = [&](const std::string& command) {
    return test::runCommand({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                             "mount --bind '" + cover.string() + "' '" + library + "' && exec " + command});
  };
  const std::string engine = QVT_ENGINE_CLI;
  const std::string capture = std::string(QVT_SOURCE_DIR) + "/tests/data/demo.pcap";

  const test::CommandResult version = withoutLibpcap(engine + " --version");
  EXPECT_EQ(version.exitStatus, 0) << version.errors;
  EXPECT_EQ(version.output.rfind("qvt-engine ", 0), 0u) << version.output;
  EXPECT_NE(version.output.find("\nno packet capture library found: tried libpcap.so.1 ("), std::string::npos)
      << version.output;
  for (const std::string name : {"libpcap.so.0.8 (", "libpcap.so ("}) {
    EXPECT_NE(version.output.find(", " + name), std::string::npos) << name << version.output;
  }

  const test::CommandResult run = withoutLibpcap(engine + " run " + home.path().string());
  EXPECT_EQ(run.exitStatus, 1) << run.errors;
  EXPECT_NE(run.errors.find("the run cannot capture: the packet capture library cannot be loaded : tried "),
            std::string::npos)
      << run.errors;
  const test::CommandResult replay = withoutLibpcap(engine + " replay " + capture);
  EXPECT_EQ(replay.exitStatus, 1) << replay.errors;
  EXPECT_NE(replay.errors.find("the packet capture library cannot be loaded : tried libpcap.so.1 ("), std::string::npos)
      << replay.errors;

  std::size_t refusals = 0;
  for (const test::LogRecord& r : test::parseLog(home.path() / "logs/QVTLog.log")) {
    if (r.level == "ERROR" &&
        r.message.rfind("Unable to load the packet capture library : tried libpcap.so.1 (", 0) == 0) {
      ++refusals;
      // The file of libpcap's name that is no library is named with what is wrong with it.
      EXPECT_NE(r.message.find(", libpcap.so.0.8 ("), std::string::npos) << r.message;
      EXPECT_NE(r.message.find(", libpcap.so ("), std::string::npos) << r.message;
    }
  }
  EXPECT_EQ(refusals, 1u);
}

}  // namespace
}  // namespace qvt
