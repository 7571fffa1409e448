// Live runs that cannot capture end by themselves, in the order of a stop, and say why: an
// interface that sees no packet, and one whose frames are not Ethernet (a tun device, made in the
// test's own namespace, where the run's threads capture).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "entry/engine.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/veth_namespace.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;

struct LiveEndCase {
  const char* name;
  bool tunInNamespace;        // else the quiet host end of the veth pair
  const char* captureRecord;  // the PRODUCER's ERROR, before the interface name or link type
  const char* reasonStart;    // "The run ends: " + this + the interface ...
  const char* reasonEnd;
};

void PrintTo(const LiveEndCase& c, std::ostream* out) { *out << c.name; }

const LiveEndCase kLiveEndCases[] = {
    {"QuietInterface", false, "No packets received in the selected NIC : ", "no packets received on the interface ",
     "."},
    {"TunInterface", true, "The capture's link type is not Ethernet, its packets cannot be analysed : RAW",
     "the interface ", " is not Ethernet : RAW"},
};

class LiveRunEndTest : public test::VethTest, public ::testing::WithParamInterface<LiveEndCase> {};

// Packet sockets that this process holds: a capture handle holds one (and its ring). Other
// processes' sockets in the namespace are not counted.
std::size_t packetSocketsOfThisProcess() {
  std::set<std::string> packetInodes;
  bool header = true;
  for (const std::string& line : test::readLines("/proc/net/packet")) {
    if (header) {
      header = false;
      continue;
    }
    const std::size_t end = line.find_last_not_of(" \n");
    const std::size_t start = line.find_last_of(' ', end);
    packetInodes.insert(line.substr(start + 1, end - start));
  }
  std::size_t held = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0 && packetInodes.count(target.substr(8, target.size() - 9)) > 0) ++held;
  }
  return held;
}

TEST_P(LiveRunEndTest, StartReturnsByItselfAndTheLastRecordSaysWhy) {
  const LiveEndCase& c = GetParam();
  std::string nic = veth().hostInterface();
  if (c.tunInNamespace) {
    nic = "qvtun0";
    ASSERT_EQ(veth().runInNamespace("ip tuntap add dev " + nic + " mode tun && ip link set " + nic + " up", 10), 0);
  }
  test::TempDir home;
  std::filesystem::create_directories(home.path() / "logs");
  test::writeFile(home.path() / "conf/sensor/Conf.properties",
                  "SENSOR_NIC=" + nic + "\nANALYSER_THREADS_COUNT=2\nKRT_IP=127.0.0.1\n");

  const std::size_t socketsBefore = packetSocketsOfThisProcess();
  Engine engine;
  std::atomic<bool> returned{false};
  std::thread host([&] {
    // Threads inherit the namespace of the thread that starts them: the whole run lives in it.
    if (c.tunInNamespace) {
      const int ns = open(("/var/run/netns/" + veth().namespaceName()).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
      close(ns);
    }
    engine.start(home.home() + "1000");
    returned.store(true);
  });
  // The trial read waits five seconds for a first packet, and a few more for the driver.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!returned.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const bool endedByItself = returned.load();
  if (!endedByItself) engine.stop();
  host.join();
  ASSERT_TRUE(endedByItself);
  // The run's capture was closed when the run ended, not left for the next start.
  EXPECT_EQ(packetSocketsOfThisProcess(), socketsBefore);

  const std::string reason = c.reasonStart + nic + c.reasonEnd;
  EXPECT_EQ(engine.lastRunEnd().kind, RunEndKind::CannotCapture);
  EXPECT_EQ(engine.lastRunEnd().reason, reason);
  engine.logger.flushLogQueue();
  const std::vector<test::LogRecord> records = test::parseLog(home.path() / "logs/QVTLog.log");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, "ERROR");
  EXPECT_EQ(records.back().category, "MAIN");
  EXPECT_EQ(records.back().message, "The run ends: " + reason);
  std::size_t captureErrors = 0;
  std::size_t senderStops = 0;
  for (const test::LogRecord& r : records) {
    if (r.level == "ERROR" && r.category == "PRODUCER" && r.message.rfind(c.captureRecord, 0) == 0) ++captureErrors;
    if (r.message == "Stop packet capture is set to true, stopping sender thread.") ++senderStops;
  }
  EXPECT_EQ(captureErrors, 1u);
  // The sender's record, as in every run, just before the end; and nothing exported, since the
  // run captured nothing.
  EXPECT_EQ(senderStops, 1u);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2].message, "Stop packet capture is set to true, stopping sender thread.");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "QVT/FlowTemp/temp_1.txt"));
}

INSTANTIATE_TEST_SUITE_P(Live, LiveRunEndTest, ::testing::ValuesIn(kLiveEndCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvt
