// The Java API as a service uses it, with only the jar on the class path: each refusal throws
// with its reason and leaves the home as it was, a second start in the JVM is refused without a
// word in the first run's log, and a run on a veth pair counts what its collector receives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <sstream>
#include <thread>

#include "support/collectors.hpp"
#include "support/frames.hpp"
#include "support/log_capture.hpp"
#include "support/netflow_records.hpp"
#include "support/temp_dir.hpp"
#include "support/veth_namespace.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;

std::string lineStarting(const std::string& output, const std::string& lead) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(lead, 0) == 0) return line;
  }
  return "";
}

TEST(QvtEngineApiTest, RefusalsThrowWithTheirReasonAndARunIsStoppedThroughQvtRun) {
  if (!test::VethNamespace::available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
  if (std::string(QVT_SANITIZE_MODE) != "") GTEST_SKIP() << "the JVM does not load a sanitized library";
  const test::VethNamespace veth;
  test::UdpReceiver collector;
  test::TempDir homes;
  const std::filesystem::path base = homes.path();
  const std::string settings = "ANALYSER_THREADS_COUNT=2\nFLOW_HOLDING_DURATION=1\nKRT_IP=127.0.0.1\nLISTENER_PORT=" +
                               std::to_string(collector.port()) + "\n";
  test::writeFile(base / "file", "not a folder\n");
  std::filesystem::create_directories(base / "no-settings/logs");
  test::writeFile(base / "no-settings/QVT/FlowTemp/temp_1.txt", "last run");
  test::writeFile(base / "no-interface/conf/sensor/Conf.properties", "SENSOR_NIC=qvt-none0\nKRT_IP=127.0.0.1\n");
  std::filesystem::create_directories(base / "no-interface/logs");
  test::writeFile(base / "good/conf/sensor/Conf.properties", "SENSOR_NIC=" + veth.hostInterface() + "\n" + settings);
  std::filesystem::create_directories(base / "good/logs");
  test::writeFile(base / "other/conf/sensor/Conf.properties", settings);
  std::filesystem::create_directories(base / "other/logs");

  // A home another process runs on: the test holds its lock, as a run would.
  test::writeFile(base / "held/conf/sensor/Conf.properties", settings);
  std::filesystem::create_directories(base / "held/logs");
  const int lock = open((base / "held/QVT.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string pid = std::to_string(getpid());
  ASSERT_EQ(write(lock, (pid + "\n").data(), pid.size() + 1), static_cast<ssize_t>(pid.size() + 1));

  constexpr int kFrames = 40;
  const std::filesystem::path go = base / "go";
  test::ChildProcess jvm(
      {"/bin/sh", "-c",
       "cd '" + base.string() + "' && exec '" + std::string(QVT_JAVA) + "' -cp '" + QVT_JAR + "' '" + QVT_API_CHECK +
           "' '" + base.string() + "' '" + go.string() + "' " + std::to_string(kFrames)},
      base / "jvm-output.txt", base / "jvm-errors.txt");
  // Frames from the start on: a run reaches its capture only once its trial read saw packets.
  std::atomic<bool> done{false};
  std::thread traffic([&] {
    for (int i = 0; i < 3000 && !done.load(); ++i) {
      test::FrameSpec spec;
      spec.srcPort = static_cast<std::uint16_t>(41000 + i % 4);  // four flows
      veth.sendFrame(test::buildFrame(spec));
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (jvm.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const int status = jvm.stop(SIGTERM);
  done.store(true);
  traffic.join();
  const std::string output = test::readFile(base / "jvm-output.txt");
  ASSERT_EQ(status, 0) << output << test::readFile(base / "jvm-errors.txt");

  EXPECT_EQ(lineStarting(output, "NULL "), "NULL NullPointerException");
  EXPECT_EQ(lineStarting(output, "NUL ").rfind("NUL a home folder name that holds a NUL character: ", 0), 0u) << output;
  EXPECT_EQ(lineStarting(output, "REFUSED missing "),
            "REFUSED missing FAILED true no such home folder: \"" + base.string() + "/missing/\".");
  EXPECT_EQ(lineStarting(output, "REFUSED file "),
            "REFUSED file FAILED true not a folder: \"" + base.string() + "/file/\".");
  EXPECT_EQ(lineStarting(output, "REFUSED no-settings "),
            "REFUSED no-settings FAILED true the settings file " + base.string() +
                "/no-settings/conf/sensor/Conf.properties cannot be read.");
  EXPECT_EQ(lineStarting(output, "REFUSED no-interface ")
                .rfind("REFUSED no-interface FAILED true the interface qvt-none0 cannot be opened", 0),
            0u)
      << output;
  EXPECT_EQ(lineStarting(output, "REFUSED held ")
                .rfind("REFUSED held FAILED true the home folder is in use by process " + pid + " (", 0),
            0u)
      << output;
  close(lock);
  EXPECT_FALSE(std::filesystem::exists(base / "held/QVT"));
  EXPECT_EQ(lineStarting(output, "REFUSED second "), "REFUSED second FAILED true a run is already active in this JVM");
  EXPECT_EQ(lineStarting(output, "RUNNING "), "RUNNING true");
  EXPECT_EQ(lineStarting(output, "STILL RUNNING "), "STILL RUNNING true");
  EXPECT_EQ(lineStarting(output, "END "), "END STOPPED false stop was requested.");
  EXPECT_EQ(lineStarting(output, "AFTER "), "AFTER false");

  // Nothing was made where no home was, and the home without settings kept its last run's files.
  EXPECT_FALSE(std::filesystem::exists(base / "missing"));
  EXPECT_EQ(test::readFile(base / "file"), "not a folder\n");
  EXPECT_EQ(test::readFile(base / "no-settings/QVT/FlowTemp/temp_1.txt"), "last run");
  // The refused second start left the first run's log alone and never touched its own home.
  for (const test::LogRecord& r : test::parseLog(base / "good/logs/QVTLog.log")) {
    EXPECT_EQ(r.message.find("already active"), std::string::npos) << r.message;
  }
  EXPECT_FALSE(std::filesystem::exists(base / "other/logs/QVTLog.log"));
  EXPECT_FALSE(std::filesystem::exists(base / "other/QVT"));

  // The final counters against what the collector received.
  std::istringstream final(lineStarting(output, "FINAL ").substr(6));
  std::uint64_t captured = 0, ip = 0, lost = 0, flows = 0, sent = 0, failed = 0, cycles = 0, held = 0;
  final >> captured >> ip >> lost >> flows >> sent >> failed >> cycles >> held;
  EXPECT_GE(captured, static_cast<std::uint64_t>(kFrames));
  EXPECT_GE(ip, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(failed, 0u);
  EXPECT_GE(cycles, 1u);
  EXPECT_EQ(held, 0u);
  std::uint64_t datagrams = 0;
  std::vector<test::ExportedRecord> records;
  for (const test::Datagram& datagram : collector.receiveAll(500ms)) {
    ++datagrams;
    const bool data = datagram.size() >= 22 && (datagram[20] << 8 | datagram[21]) >= 256;
    if (data) test::appendDataRecords(datagram, records);
  }
  EXPECT_EQ(datagrams, sent) << output;
  EXPECT_EQ(records.size(), flows);
  EXPECT_GE(flows, 4u);
}

}  // namespace
}  // namespace qvt
