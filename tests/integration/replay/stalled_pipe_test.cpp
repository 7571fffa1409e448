// A replay that reads a pipe whose writer stalls (or never writes) ends in order on SIGINT and
// SIGTERM within a second, whatever the writer does, and exports what it read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "support/collectors.hpp"
#include "support/frames.hpp"
#include "support/log_capture.hpp"
#include "support/pcap_file.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;

enum class Writer {
  NeverOpens,          // no writer has opened the FIFO yet
  StallsInRecord,      // the file header and half a packet, then nothing, the pipe kept open
  StallsAfterPackets,  // whole packets, then nothing, the pipe kept open
};

struct StalledCase {
  const char* name;
  Writer writer;
  int signal;
};

void PrintTo(const StalledCase& c, std::ostream* out) { *out << c.name; }

class StalledPipeTest : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StalledPipeTest, StopSignalEndsTheReplayWithinASecond) {
  test::TempDir home;
  test::TempDir work;
  std::filesystem::create_directories(home.path() / "logs");
  test::writeFile(home.path() / "conf/sensor/Conf.properties", "FLOW_HOLDING_DURATION=60\nKRT_IP=127.0.0.1\n");
  const std::filesystem::path fifo = work.path() / "capture.pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // What a writer would have sent: a capture of three packets, cut in the middle of the third
  // for the writer that stalls inside a record.
  const std::filesystem::path file = work.path() / "three.pcap";
  std::vector<test::PcapFrame> frames;
  test::FrameSpec spec;
  spec.protocol = 17;
  for (int i = 0; i < 3; ++i) frames.push_back({test::buildFrame(spec), 1709251200 + i, 0});
  test::writePcap(file.string(), frames);
  std::string bytes = test::readFile(file);
  if (GetParam().writer == Writer::StallsInRecord) bytes.resize(bytes.size() - 20);

  test::ChildProcess replay({QVT_ENGINE_CLI, "replay", fifo.string(), "--home", home.path().string()},
                            work.path() / "out", work.path() / "err");
  int writer = -1;
  if (GetParam().writer != Writer::NeverOpens) {
    writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::this_thread::sleep_for(500ms);  // the replay reads what there is, then waits
  ASSERT_TRUE(replay.running()) << test::readFile(work.path() / "err");

  const auto before = std::chrono::steady_clock::now();
  const int status = replay.stop(GetParam().signal, 5000ms);
  const auto took = std::chrono::steady_clock::now() - before;
  if (writer >= 0) close(writer);

  // The replay looks at the stop between waits of at most 100 ms, so it ends well within a second;
  // the bound leaves room for a sanitizer build's slower start-up and exit, and still tells a
  // replay that answers a stop from one that waits on its writer (which took minutes).
  EXPECT_LT(took, 3000ms);
  EXPECT_NE(status, -1) << test::readFile(work.path() / "err");
  bool stopped = false;
  for (const test::LogRecord& r : test::parseLog(home.path() / "logs/QVTLog.log")) {
    stopped = stopped || r.message.starts_with("Replay stopped, packets read : ");
  }
  EXPECT_TRUE(stopped);
}

const StalledCase kStalledCases[] = {
    {"NoWriterSigterm", Writer::NeverOpens, SIGTERM},
    {"NoWriterSigint", Writer::NeverOpens, SIGINT},
    {"StalledInARecordSigterm", Writer::StallsInRecord, SIGTERM},
    {"StalledAfterPacketsSigint", Writer::StallsAfterPackets, SIGINT},
};
INSTANTIATE_TEST_SUITE_P(Writers, StalledPipeTest, ::testing::ValuesIn(kStalledCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvt
