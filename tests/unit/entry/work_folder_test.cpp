// The work folder and statistics files under a home that a hostile local user can reach: links
// in place of the folders or of a statistics file, and any umask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "entry/engine.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A capture file holding no packet: the replay ends at once, after one cycle that writes temp_1.txt.
const std::string kEmptyCapture = std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8) + std::string(8, '\0') +
                                  std::string("\xff\xff\x00\x00\x01\x00\x00\x00", 8);

fs::perms permissionsOf(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

class WorkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path() / "logs");
    test::writeFile(home.path() / "conf/sensor/Conf.properties", "FLOW_HOLDING_DURATION=60\n");
    test::writeFile(outside.path() / "keep.txt", "not the exporter's");
    test::writeFile(capture(), kEmptyCapture);
  }
  std::string capture() const { return (outside.path() / "empty.pcap").string(); }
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

struct LinkedFolder {
  const char* name;
  const char* folder;  // under the home, made a link to the outside folder
};

void PrintTo(const LinkedFolder& c, std::ostream* out) { *out << c.name; }

class LinkedWorkFolderTest : public WorkFolderTest, public ::testing::WithParamInterface<LinkedFolder> {};

TEST_P(LinkedWorkFolderTest, TheLinkIsRemovedNeverItsTarget) {
  const fs::path link = home.path() / GetParam().folder;
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(outside.path(), link);
  Engine engine;
  engine.replay(home.home() + "0", capture());

  expectOutsideUntouched();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home.path() / "QVT")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(flowTemp())));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(flowTemp() / "temp_1.txt")));
}

const LinkedFolder kLinkedFolders[] = {{"Qvt", "QVT"}, {"FlowTemp", "QVT/FlowTemp"}};
INSTANTIATE_TEST_SUITE_P(Folders, LinkedWorkFolderTest, ::testing::ValuesIn(kLinkedFolders),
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
  EXPECT_EQ(write(writer, kEmptyCapture.data(), kEmptyCapture.size()), static_cast<ssize_t>(kEmptyCapture.size()));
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
  EXPECT_EQ(test::readFile(planted), "0,0,0,0");
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedStatisticsFileTest, ::testing::Values(Plant::SymbolicLink, Plant::HardLink),
                         [](const auto& param) { return param.param == Plant::SymbolicLink ? "Symlink" : "HardLink"; });

}  // namespace
}  // namespace qvt
