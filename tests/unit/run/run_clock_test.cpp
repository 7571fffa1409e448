#include "run/run_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace qvt {
namespace {

using namespace std::chrono_literals;

TEST(RunClockTest, WallSourceReadsTheSystemClock) {
  RunClock clock;
  clock.useSource(ClockSource::Wall);
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_LE(std::abs(clock.wallSeconds() - now), 1);
  clock.packetTime().senderEnded();
  clock.packetTime().passPacket(1000);  // packets of a live run do not move its clock
  EXPECT_LE(std::abs(clock.wallSeconds() - now), 1);
}

// A replay's run reads the packet time of the sender's cycles; its producer reads packet time
// as it goes.
TEST(RunClockTest, PacketSourceReadsThePacketTimeOfTheCycles) {
  RunClock clock;
  clock.useSource(ClockSource::Packets);
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_LE(std::abs(clock.wallSeconds() - now), 1);  // before the first packet
  PipelineShutdown shutdown;
  std::vector<std::int64_t> cycles;
  std::thread sender([&] {
    while (!clock.waitHoldingInterval(60, shutdown)) {
      clock.cycleTablesTaken();
      cycles.push_back(clock.wallSeconds());
    }
    cycles.push_back(clock.wallSeconds());
  });
  PacketTimeline& packets = clock.packetTime();
  for (const std::int64_t second : {1709251200, 1709251230, 1709251260, 1709251270}) {
    if (packets.passPacket(second) != CycleDue::No) packets.runCycle();
    EXPECT_EQ(packets.wallSeconds(), second);
  }
  packets.producerEnded();
  sender.join();
  EXPECT_EQ(cycles, (std::vector<std::int64_t>{1709251260, 1709251270}));
}

// A live dispatcher pauses 900 ms whatever the producer does; a replay's as long as no batch comes.
TEST(RunClockTest, DispatcherPauseEndsWithABatchOnlyInAReplay) {
  for (const ClockSource source : {ClockSource::Wall, ClockSource::Packets}) {
    RunClock clock;
    clock.useSource(source);
    PipelineShutdown shutdown;
    clock.packetTime().batchQueued();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.pauseBeforeDrain(shutdown, [] { return false; }));
    const auto paused = std::chrono::steady_clock::now() - before;
    if (source == ClockSource::Wall) {
      EXPECT_GE(paused, RunClock::kDrainPause);
    } else {
      EXPECT_LT(paused, RunClock::kDrainPause);
    }
  }
}

TEST(RunClockTest, ReplayHoldingIntervalEndsAsAStopWhenTheProducerEnds) {
  RunClock clock;
  clock.useSource(ClockSource::Packets);
  PipelineShutdown shutdown;
  std::thread producer([&] {
    clock.packetTime().passPacket(1709251200);
    shutdown.request();
    shutdown.markProducerFinished();
    clock.packetTime().producerEnded();
  });
  EXPECT_TRUE(clock.waitHoldingInterval(60, shutdown));
  producer.join();
}

// A producer that never ran (its thread could not start) still lets the sender see the stop.
TEST(RunClockTest, ReplayHoldingIntervalSeesAStopWithoutAProducer) {
  RunClock clock;
  clock.useSource(ClockSource::Packets);
  PipelineShutdown shutdown;
  shutdown.request();
  shutdown.markProducerFinished();
  EXPECT_TRUE(clock.waitHoldingInterval(60, shutdown));
}

}  // namespace
}  // namespace qvt
