// The live capture of an engine in this process, on a veth pair of the test's own, with the
// capture waits shortened through the run's clock: a batch closes on time on a quiet link, and
// an interface that is deleted and made again is captured again.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

#include "entry/engine.hpp"
#include "support/collectors.hpp"
#include "support/frames.hpp"
#include "support/log_capture.hpp"
#include "support/netflow_records.hpp"
#include "support/veth_namespace.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::LogRecord;

class LiveCaptureRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::VethNamespace::available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    veth.emplace();
    std::filesystem::create_directories(home.path() / "logs");
  }
  void TearDown() override {
    engine.stop();
    if (runner.joinable()) runner.join();
  }

  void startEngine(std::int32_t holdingSeconds, const CaptureWaits& waits) {
    test::writeFile(home.path() / "conf/sensor/Conf.properties",
                    "SENSOR_NIC=" + veth->hostInterface() + "\nKRT_IP=127.0.0.1\nLISTENER_PORT=" +
                        std::to_string(collector.port()) + "\nFLOW_HOLDING_DURATION=" + std::to_string(holdingSeconds) +
                        "\nCAPTURE_PERIOD=1\nANALYSER_THREADS_COUNT=2\n");
    engine.run.clock.setCaptureWaits(waits);
    runner = std::thread([this] { engine.start(home.path().string() + "/0"); });
  }

  std::vector<LogRecord> records() const { return test::parseLog(home.path() / "logs/QVTLog.log"); }
  std::size_t countStartingWith(const std::string& text) const {
    std::size_t count = 0;
    for (const LogRecord& r : records()) count += r.message.rfind(text, 0) == 0 ? 1u : 0u;
    return count;
  }
  bool waitForRecord(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (countStartingWith(text) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  void send(std::uint16_t sourcePort, int frames, std::chrono::milliseconds gap = 5ms) {
    test::FrameSpec spec;
    spec.srcPort = sourcePort;
    spec.payload.assign(16, 0x5a);
    for (int i = 0; i < frames; ++i) {
      veth->sendFrame(test::buildFrame(spec));
      std::this_thread::sleep_for(gap);
    }
  }
  // One frame every 20 ms until the capture's loop runs (the trial read needs a packet within
  // its timeout), at most 1000.
  void warmUntilCapturing(std::uint16_t sourcePort, std::size_t started) {
    for (int i = 0; i < 1000 && countStartingWith("Packet capture started.") < started; ++i) send(sourcePort, 1, 20ms);
    ASSERT_EQ(countStartingWith("Packet capture started."), started);
  }

  // The packets of the flow from `sourcePort` that reach the collector within `limit`, summed
  // over every record seen so far.
  std::uint32_t packetsAtCollector(std::uint16_t sourcePort, std::uint32_t wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (packetsBySourcePort[sourcePort] < wanted && std::chrono::steady_clock::now() < deadline) {
      const std::optional<test::Datagram> datagram = collector.receive(100ms);
      if (!datagram) continue;
      std::vector<test::ExportedRecord> exported;
      test::appendDataRecords(*datagram, exported);
      for (const test::ExportedRecord& r : exported)
        packetsBySourcePort[r.srcPort] += static_cast<std::uint32_t>(r.packets);
    }
    return packetsBySourcePort[sourcePort];
  }

  test::TempDir home;
  std::optional<test::VethNamespace> veth;
  test::UdpReceiver collector;
  Engine engine;
  std::thread runner;
  std::map<std::uint16_t, std::uint32_t> packetsBySourcePort;
};

// Packets, then a quiet link, then a burst, then silence: no packet comes after the burst to
// close its batch, yet the burst is exported by the cycles of the run, not only at its stop.
TEST_F(LiveCaptureRecoveryTest, BurstOnAQuietLinkReachesTheCollectorInTheNextCycle) {
  constexpr std::int32_t kHolding = 2;
  startEngine(kHolding, CaptureWaits{300ms, 1000ms, 30000ms});
  warmUntilCapturing(41000, 1);
  send(41001, 20);
  std::this_thread::sleep_for(4s);
  send(42000, 5);
  // The burst's batch closes a capture period after the driver handed it over (at most a read
  // timeout later); the dispatcher's pause, the analysers and one holding interval follow.
  EXPECT_EQ(packetsAtCollector(42000, 5, std::chrono::seconds(kHolding + 1) + 300ms + 900ms + 3s), 5u);
  EXPECT_EQ(packetsAtCollector(41001, 20, 1s), 20u);
  EXPECT_EQ(countStartingWith("Stop packet capture is set to true"), 0u);
}

TEST_F(LiveCaptureRecoveryTest, InterfaceDeletedAndMadeAgainIsCapturedAgain) {
  startEngine(1, CaptureWaits{300ms, 100ms, 400ms});
  warmUntilCapturing(41000, 1);
  send(41001, 5);
  ASSERT_EQ(packetsAtCollector(41001, 5, 5s), 5u);

  veth->recreatePair();
  const std::string resumed = "Packet capture resumed on : " + veth->hostInterface();
  ASSERT_TRUE(waitForRecord(resumed, 1, 10s));
  send(43000, 5);
  EXPECT_EQ(packetsAtCollector(43000, 5, 5s), 5u);

  bool ended = false;
  for (const LogRecord& r : records()) {
    if (r.message.rfind("Packet capture ended with error : ", 0) == 0) ended = r.level == "ERROR";
    if (r.message == resumed) {
      EXPECT_TRUE(ended) << "resumed before the capture ended";
      EXPECT_EQ(r.level, "WARNING");
      EXPECT_EQ(r.category, "PRODUCER");
    }
  }
  // Failed tries, if the interface was not back at the first, leave one record a minute.
  EXPECT_LE(countStartingWith("Unable to resume packet capture on : "), 1u);
  EXPECT_EQ(countStartingWith(resumed), 1u);
  EXPECT_EQ(countStartingWith("Number of packets dispatched is : "), 1u);  // no second trial read
}

}  // namespace
}  // namespace qvt
