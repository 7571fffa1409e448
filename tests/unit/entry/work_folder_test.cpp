// The work folder and statistics files under a home that a hostile local user can reach: links
// in place of the folders or of a statistics file, and any umask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "entry/engine.hpp"
#include "support/frames.hpp"
#include "support/log_capture.hpp"
#include "support/pcap_file.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A capture file holding one frame that is not IP: the replay ends at once, after one cycle that
// writes temp_1.txt.
const std::string kOneFrameCapture =
    std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8) + std::string(8, '\0') +
    std::string("\xff\xff\x00\x00\x01\x00\x00\x00", 8) +
    // The frame's record: 2023-11-14 22:13:20, 14 bytes of 60 captured.
    std::string("\x00\xf1\x53\x65\x00\x00\x00\x00\x0e\x00\x00\x00\x3c\x00\x00\x00", 16) + std::string(12, '\x02') +
    std::string("\x08\x06", 2);

fs::perms permissionsOf(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

class WorkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path() / "logs");
    test::writeFile(home.path() / "conf/sensor/Conf.properties", "FLOW_HOLDING_DURATION=60\nKRT_IP=127.0.0.1\n");
    test::writeFile(outside.path() / "keep.txt", "not the exporter's");
    test::writeFile(capture(), kOneFrameCapture);
  }
  std::string capture() const { return (outside.path() / "one-frame.pcap").string(); }
  fs::path flowTemp() const { return home.path() / "QVT/FlowTemp"; }
  // Nothing outside the home was removed, changed or added.
  void expectOutsideUntouched() const {
    EXPECT_EQ(test::readFile(outside.path() / "keep.txt"), "not the exporter's");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside.path())) ++entries;
    EXPECT_EQ(entries, 2u);  // keep.txt and the capture
  }

  test::TempDir home;
  test::TempDir outside;
};

// A place of the home planted before the start: a link to a file or folder outside the home, a
// link to a missing path, a hard link to a file outside. Nothing outside the home changes or
// appears; the lock and the log refuse the place (the run goes on unlocked, or without a log,
// and says so), the work folder's places are replaced by folders of the run's own.
enum class Planted { SymbolicLink, LinkToMissing, HardLink };

struct PlantedPlace {
  const char* name;
  const char* place;  // under the home
  Planted how;
  bool folder;       // the link points to the outside folder
  std::string said;  // in the log, or on standard error when there is no log
  bool logOpens = true;
};

void PrintTo(const PlantedPlace& c, std::ostream* out) { *out << c.name; }

class PlantedPlaceTest : public WorkFolderTest, public ::testing::WithParamInterface<PlantedPlace> {};

TEST_P(PlantedPlaceTest, IsNeverFollowed) {
  const PlantedPlace& c = GetParam();
  const fs::path place = home.path() / c.place;
  fs::remove(place);  // the fixture's logs folder
  fs::create_directories(place.parent_path());
  if (c.how == Planted::HardLink) {
    fs::create_hard_link(outside.path() / "keep.txt", place);
  } else if (c.how == Planted::LinkToMissing) {
    fs::create_symlink(outside.path() / "made-by-the-run", place);
  } else if (c.folder) {
    fs::create_directory_symlink(outside.path(), place);
  } else {
    fs::create_symlink(outside.path() / "keep.txt", place);
  }
  const fs::perms keptMode = fs::status(outside.path() / "keep.txt").permissions();

  testing::internal::CaptureStderr();
  Engine engine;
  engine.replay(home.home() + "0", capture());
  const std::string errors = testing::internal::GetCapturedStderr();

  expectOutsideUntouched();
  EXPECT_EQ(fs::status(outside.path() / "keep.txt").permissions(), keptMode);
  EXPECT_EQ(fs::hard_link_count(outside.path() / "keep.txt"), c.how == Planted::HardLink ? 2u : 1u);
  const std::string pathOfPlace = home.home() + c.place;
  std::string said = c.said;
  const std::size_t at = said.find("PLACE");
  if (at != std::string::npos) said.replace(at, 5, pathOfPlace);
  if (c.logOpens) {
    bool found = false;
    for (const test::LogRecord& r : test::parseLog(home.path() / "logs/QVTLog.log")) {
      found = found || r.message == said;
    }
    EXPECT_TRUE(found) << said;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(flowTemp() / "temp_1.txt")));
  } else {
    EXPECT_NE(errors.find(said), std::string::npos) << errors;
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home.path() / "QVT")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(flowTemp())));
}

const PlantedPlace kPlantedPlaces[] = {
    {"LockLinkedToAFile", "QVT.lock", Planted::SymbolicLink, false,
     "The home folder is not locked, PLACE is a symbolic link, not followed"},
    {"LockLinkedToNothing", "QVT.lock", Planted::LinkToMissing, false,
     "The home folder is not locked, PLACE is a symbolic link, not followed"},
    {"LockHardLinked", "QVT.lock", Planted::HardLink, false,
     "The home folder is not locked, PLACE is a file with other names (a hard link), not written"},
    {"LogLinkedToAFile", "logs/QVTLog.log", Planted::SymbolicLink, false,
     "QvtEngine: the file PLACE is a symbolic link, not followed.\n", false},
    {"LogLinkedToNothing", "logs/QVTLog.log", Planted::LinkToMissing, false,
     "QvtEngine: the file PLACE is a symbolic link, not followed.\n", false},
    {"LogHardLinked", "logs/QVTLog.log", Planted::HardLink, false,
     "QvtEngine: the file PLACE is a file with other names (a hard link), not written.\n", false},
    {"LogsFolderLinked", "logs", Planted::SymbolicLink, true,
     "QvtEngine: the folder PLACE is a symbolic link, not followed.\n", false},
    {"WorkFolderLinked", "QVT", Planted::SymbolicLink, true,
     "The work folder QVT is a symbolic link, not followed: the link is removed and a folder made in its place : "
     "PLACE"},
    {"FlowTempLinked", "QVT/FlowTemp", Planted::SymbolicLink, true,
     "The work folder QVT/FlowTemp is a symbolic link, not followed: the link is removed and a folder made in its "
     "place : PLACE"},
};
INSTANTIATE_TEST_SUITE_P(Places, PlantedPlaceTest, ::testing::ValuesIn(kPlantedPlaces),
                         [](const auto& param) { return std::string(param.param.name); });

class UmaskTest : public WorkFolderTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(UmaskTest, FoldersAre0755AndStatisticsFiles0644) {
  const mode_t before = umask(GetParam());
  Engine engine;
  engine.replay(home.home() + "0", capture());
  umask(before);
  const fs::perms folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  const fs::perms file =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  EXPECT_EQ(permissionsOf(home.path() / "QVT"), folder);
  EXPECT_EQ(permissionsOf(flowTemp()), folder);
  EXPECT_EQ(permissionsOf(flowTemp() / "temp_1.txt"), file);
}

INSTANTIATE_TEST_SUITE_P(Umasks, UmaskTest, ::testing::Values(mode_t{0}, mode_t{077}),
                         [](const auto& param) { return param.param == 0 ? "000" : "077"; });

// A statistics file name planted after the start, as a link to a file elsewhere: the cycle
// replaces the name with a file of its own and leaves the other file as it was.
enum class Plant { SymbolicLink, HardLink };

class PlantedStatisticsFileTest : public WorkFolderTest, public ::testing::WithParamInterface<Plant> {};

TEST_P(PlantedStatisticsFileTest, IsReplacedNotWrittenThrough) {
  // A replay of a pipe runs until the pipe closes: the name is planted in between.
  const std::string pipe = (outside.path() / "capture.pipe").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  Engine engine;
  std::thread replay([&] { engine.replay(home.home() + "0", pipe); });
  const int writer = open(pipe.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(write(writer, kOneFrameCapture.data(), kOneFrameCapture.size()),
            static_cast<ssize_t>(kOneFrameCapture.size()));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool capturing = false;
  while (!capturing && std::chrono::steady_clock::now() < deadline) {
    for (const test::LogRecord& r : test::parseLog(home.path() / "logs/QVTLog.log")) {
      capturing = capturing || r.message == "Packet capture started.";
    }
    if (!capturing) std::this_thread::sleep_for(10ms);
  }
  const fs::path planted = flowTemp() / "temp_1.txt";
  if (GetParam() == Plant::SymbolicLink) {
    fs::create_symlink(outside.path() / "keep.txt", planted);
  } else {
    fs::create_hard_link(outside.path() / "keep.txt", planted);
  }
  close(writer);
  replay.join();
  ASSERT_TRUE(capturing);

  EXPECT_EQ(test::readFile(outside.path() / "keep.txt"), "not the exporter's");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
  EXPECT_EQ(fs::hard_link_count(planted), 1u);
  EXPECT_EQ(test::readFile(planted), "0,0,1,0");
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedStatisticsFileTest, ::testing::Values(Plant::SymbolicLink, Plant::HardLink),
                         [](const auto& param) { return param.param == Plant::SymbolicLink ? "Symlink" : "HardLink"; });

// The home's owner swaps QVT in a loop while cycles run: QVT moved away and replaced by a folder
// whose FlowTemp links to a folder the owner may not even read, or by a link to that folder. The
// swapper runs as root and as an unprivileged user against a root-only folder; whatever it
// manages, nothing outside the home changes, and the run names the links it found.
struct Swapper {
  const char* name;
  uid_t uid;
};

void PrintTo(const Swapper& c, std::ostream* out) { *out << c.name; }

class SwappedWorkFolderTest : public WorkFolderTest, public ::testing::WithParamInterface<Swapper> {};

// A decimal number into `out`, without the allocator: the swapper runs in a forked child.
void appendNumber(char* out, unsigned number) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (*out) ++out;
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
}

// The child's loop: only system calls, bounded in time; each round moves QVT away and puts a
// planted folder or link in its place.
[[noreturn]] void swapLoop(const std::string& homePath, const std::string& target, uid_t uid) {
  if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
  if (chdir(homePath.c_str()) != 0) _exit(4);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned swaps = 0;
  for (unsigned round = 0;; ++round) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 20) break;
    char away[32] = "away";
    appendNumber(away, round);
    if (rename("QVT", away) == 0) ++swaps;
    if (round % 2 == 0) {
      char planted[32] = "planted";
      appendNumber(planted, round);
      char link[64] = {};
      for (int i = 0; planted[i]; ++i) link[i] = planted[i];
      const char* tail = "/FlowTemp";
      for (std::size_t i = 0, end = std::strlen(link); tail[i]; ++i) link[end + i] = tail[i];
      if (mkdir(planted, 0755) == 0 && symlink(target.c_str(), link) == 0) rename(planted, "QVT");
    } else {
      char link[32] = "link";
      appendNumber(link, round);
      if (symlink(target.c_str(), link) == 0) rename(link, "QVT");
    }
    usleep(200);
  }
  _exit(swaps > 0 ? 0 : 5);
}

std::vector<std::string> listingWithContents(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    entries.push_back(entry.path().filename().string() + "=" + test::readFile(entry.path()) + " " +
                      std::to_string(static_cast<int>(fs::symlink_status(entry.path()).permissions())));
  }
  std::ranges::sort(entries);
  return entries;
}

TEST_P(SwappedWorkFolderTest, NothingOutsideTheHomeChanges) {
  const fs::path target = outside.path() / "root-only";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::owner_all);
  for (int i = 2; i <= 6; ++i) {
    test::writeFile(target / ("temp_" + std::to_string(i) + ".txt"), "root's");
    fs::permissions(target / ("temp_" + std::to_string(i) + ".txt"), fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::vector<std::string> before = listingWithContents(target);
  test::writeFile(home.path() / "conf/sensor/Conf.properties", "FLOW_HOLDING_DURATION=1\nKRT_IP=127.0.0.1\n");
  // One packet a second: a cycle for every packet.
  std::vector<test::PcapFrame> frames;
  test::FrameSpec spec;
  spec.protocol = 17;
  for (std::int64_t second = 0; second < 300; ++second)
    frames.push_back({test::buildFrame(spec), 1709251200 + second, 0});
  const std::string replayed = (outside.path() / "cycles.pcap").string();
  test::writePcap(replayed, frames);
  // The home's owner may write the home; the target stays root's alone.
  fs::permissions(home.path(), fs::perms::all);

  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) swapLoop(home.path().string(), target.string(), GetParam().uid);
  Engine engine;
  engine.replay(home.home() + "0", replayed);
  kill(swapper, SIGKILL);
  int status = 0;
  waitpid(swapper, &status, 0);

  EXPECT_EQ(listingWithContents(target), before);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(test::readFile(outside.path() / "keep.txt"), "not the exporter's");
  std::size_t outsideEntries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside.path())) ++outsideEntries;
  EXPECT_EQ(outsideEntries, 4u);  // keep.txt, the two captures and the target
  std::size_t linksNamed = 0;
  std::size_t cycles = 0;
  for (const test::LogRecord& r : test::parseLog(home.path() / "logs/QVTLog.log")) {
    if (r.message.starts_with("The work folder is a symbolic link, not followed, made afresh : ")) ++linksNamed;
    if (r.message.starts_with("Current stats : ")) ++cycles;
  }
  EXPECT_GT(cycles, 250u);
  EXPECT_GT(linksNamed, 0u);
}

const Swapper kSwappers[] = {{"Root", 0}, {"Unprivileged", 65534}};
INSTANTIATE_TEST_SUITE_P(Users, SwappedWorkFolderTest, ::testing::ValuesIn(kSwappers),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvt
