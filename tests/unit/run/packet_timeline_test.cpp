#include "run/packet_timeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1709251200;  // 2024-03-01 00:00:00 UTC

// A sender thread that waits its holding intervals on the timeline, takes the tables at once,
// and notes the packet time of every cycle, as the real sender's header times show it.
class CycleRecorder {
 public:
  CycleRecorder(PacketTimeline& timeline, std::int32_t holding)
      : thread_([this, &timeline, holding] {
          while (!timeline.waitHoldingInterval(holding, 50ms, [&] { return gaveUp_.load(); })) {
            timeline.cycleTablesTaken();
            std::lock_guard lock(mutex_);
            cycles_.push_back(timeline.exportSeconds());
            bases_.push_back(timeline.exportTimeBase());
          }
          timeline.senderEnded();
        }) {}
  ~CycleRecorder() {
    gaveUp_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  CycleRecorder(const CycleRecorder&) = delete;
  CycleRecorder& operator=(const CycleRecorder&) = delete;

  // Once the producer has ended: the packet times of the cycles, relative to kStart.
  std::vector<std::int64_t> finish() {
    thread_.join();
    return relative(cycles_);
  }
  // After finish(): the time base of every cycle, relative to kStart.
  std::vector<std::int64_t> bases() { return relative(bases_); }

 private:
  std::vector<std::int64_t> relative(const std::vector<std::int64_t>& times) {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> result;
    for (const std::int64_t at : times) result.push_back(at - kStart);
    return result;
  }

  std::mutex mutex_;  // guards cycles_ and bases_
  std::vector<std::int64_t> cycles_;
  std::vector<std::int64_t> bases_;
  // Sequentially consistent: the test's end, seen by the sender's bounded wait.
  std::atomic<bool> gaveUp_{false};
  std::thread thread_;
};

// Feeds packet seconds (relative to kStart) as the replay's producer does, running the cycle
// whenever one is due; returns the packets at which a cycle was due.
std::vector<std::int64_t> feed(PacketTimeline& timeline, const std::vector<std::int64_t>& seconds) {
  std::vector<std::int64_t> due;
  for (const std::int64_t second : seconds) {
    if (timeline.passPacket(kStart + second) != CycleDue::No) {
      due.push_back(second);
      timeline.runCycle();
    }
  }
  return due;
}

class PacketTimelineTest : public ::testing::Test {
 protected:
  PacketTimelineTest() { timeline.reset(1); }
  PacketTimeline timeline;
};

TEST_F(PacketTimelineTest, PacketTimeFollowsThePacketsAndNeverRunsBack) {
  EXPECT_EQ(timeline.wallSeconds(), 1);  // before the first packet: what the run started with
  timeline.senderEnded();                // no sender: the first packet does not wait for one
  const std::vector<std::pair<std::int64_t, std::int64_t>> steps = {
      {kStart, kStart}, {kStart + 5, kStart + 5}, {kStart + 2, kStart + 5}, {kStart + 6, kStart + 6}};
  for (const auto& [packet, clock] : steps) {
    timeline.passPacket(packet);
    EXPECT_EQ(timeline.wallSeconds(), clock) << packet - kStart;
  }
}

TEST_F(PacketTimelineTest, FirstPacketSetsPacketTimeEvenWhenEarlierThanTheStart) {
  timeline.reset(kStart + 1000);
  timeline.senderEnded();
  timeline.passPacket(kStart);
  EXPECT_EQ(timeline.wallSeconds(), kStart);
}

// Table of packet-time sequences and the cycles the sender runs on them.
struct CycleCase {
  const char* name;
  std::int32_t holding;
  std::vector<std::int64_t> packets;  // seconds after kStart
  std::vector<std::int64_t> due;      // the packets at which a cycle came due
  std::vector<std::int64_t> cycles;   // the time each cycle carries, after kStart
  std::vector<std::int64_t> bases;    // the time base of each cycle, after kStart
};

class CycleCases : public ::testing::TestWithParam<CycleCase> {};

TEST_P(CycleCases, SenderCyclesWhenPacketTimePassesTheHoldingInterval) {
  const CycleCase& c = GetParam();
  PacketTimeline timeline;
  timeline.reset(1);
  std::vector<std::int64_t> cycles;
  {
    CycleRecorder sender(timeline, c.holding);
    const std::vector<std::int64_t> due = feed(timeline, c.packets);
    EXPECT_EQ(due, c.due);
    timeline.producerEnded();  // the sender's wait ends with the stop
    cycles = sender.finish();
    EXPECT_EQ(sender.bases(), c.bases);
  }
  EXPECT_EQ(cycles, c.cycles);
}

INSTANTIATE_TEST_SUITE_P(
    PacketTime, CycleCases,
    ::testing::Values(
        // The interval counts from the first packet's second, then from each cycle's packet
        // time; a cycle carries the time its interval ended, not that of a later packet.
        CycleCase{"EveryInterval", 10, {0, 3, 9, 10, 11, 19, 20, 25, 31}, {10, 20, 31}, {10, 20, 30}, {-1, -1, -1}},
        CycleCase{"NoPacketReachesTheInterval", 60, {0, 1, 2, 59}, {}, {}, {}},
        // Jumps of five hours and of three years: one cycle each, at the time the interval
        // ended, and the next interval counts from the time jumped to. After the long jump the
        // flows take a new time base; the short one keeps the old.
        CycleCase{"JumpsAheadGiveOneCycleEach",
                  2,
                  {0, 1, 2, 3, 18000, 18001, 18002, 94626002, 94626003, 94626004},
                  {2, 18000, 18002, 94626002, 94626004},
                  {2, 4, 18002, 18004, 94626004},
                  {-1, -1, -1, -1, 94626001}},
        // Sixty days: a new time base, too.
        CycleCase{"JumpOfSixtyDays", 60, {0, 30, 5184030, 5184090}, {5184030, 5184090}, {60, 5184090}, {-1, 5184029}},
        // Packets older than packet time do not bring a cycle closer, nor hold it back.
        CycleCase{"OutOfOrderPackets", 5, {0, 4, 1, 2, 5, 3, 9, 10}, {5, 10}, {5, 10}, {-1, -1}},
        // No interval at all: a cycle with every new second of packet time, not with every packet.
        CycleCase{"ZeroHolding", 0, {0, 0, 1, 1, 1, 2, 4}, {1, 2, 4}, {1, 2, 3}, {-1, -1, -1}},
        CycleCase{"NegativeHolding", -3, {0, 1, 1, 2}, {1, 2}, {1, 2}, {-1, -1}}),
    [](const ::testing::TestParamInfo<CycleCase>& param) { return std::string(param.param.name); });

// The producer reads on once the sender has taken the tables; the packets it reads meanwhile
// do not change the time that the cycle's packets carry, and the last cycle carries the last
// packet's time.
TEST_F(PacketTimelineTest, CycleKeepsItsTimeWhileTheProducerReadsOn) {
  std::atomic<int> step{0};
  std::vector<std::int64_t> stamps;
  std::thread sender([&] {
    while (!timeline.waitHoldingInterval(10, 50ms, [] { return false; })) {
      timeline.cycleTablesTaken();
      while (step.load() == 0) std::this_thread::sleep_for(1ms);  // merging, sending...
      stamps.push_back(timeline.exportSeconds() - kStart);
    }
    stamps.push_back(timeline.exportSeconds() - kStart);  // the last cycle of the stop
  });
  EXPECT_EQ(feed(timeline, {0, 5, 10}), (std::vector<std::int64_t>{10}));
  // The cycle at 10 still runs: the producer is back, and packet time moves on without it.
  EXPECT_EQ(feed(timeline, {12, 15}), std::vector<std::int64_t>{});
  EXPECT_EQ(timeline.wallSeconds(), kStart + 15);
  step.store(1);
  timeline.producerEnded();
  sender.join();
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{10, 15}));
}

TEST_F(PacketTimelineTest, EndOfTheProducerEndsTheSendersWaitAsAStop) {
  std::atomic<bool> stopped{false};
  std::thread sender([&] { stopped.store(timeline.waitHoldingInterval(60, 50ms, [] { return false; })); });
  feed(timeline, {0, 1});
  timeline.producerEnded();
  sender.join();
  EXPECT_TRUE(stopped.load());
}

TEST_F(PacketTimelineTest, SenderThatEndedNeverHoldsTheProducerUp) {
  timeline.senderEnded();
  // Neither the first packet nor a cycle waits for a sender that is gone.
  EXPECT_EQ(timeline.passPacket(kStart), CycleDue::No);
  timeline.runCycle();
}

TEST_F(PacketTimelineTest, FirstPacketWaitsForTheSendersFirstInterval) {
  std::atomic<bool> passed{false};
  std::thread producer([&] {
    timeline.passPacket(kStart);
    passed.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(passed.load());
  std::thread sender([&] { timeline.waitHoldingInterval(60, 50ms, [] { return false; }); });
  producer.join();
  EXPECT_TRUE(passed.load());
  timeline.producerEnded();
  sender.join();
}

TEST_F(PacketTimelineTest, DispatcherWakesWithTheNextQueuedBatch) {
  std::atomic<int> wakes{0};
  std::atomic<bool> done{false};
  std::thread dispatcher([&] {
    while (!timeline.waitForBatch(10s, [&] { return done.load(); })) wakes.fetch_add(1);
  });
  const auto before = std::chrono::steady_clock::now();
  timeline.batchQueued();
  while (wakes.load() == 0) std::this_thread::sleep_for(1ms);
  // Far less than the 10 s bound of the wait: the batch woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  done.store(true);
  timeline.producerEnded();
  dispatcher.join();
}

}  // namespace
}  // namespace qvt
