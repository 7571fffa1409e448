#include "export/export_pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qvt {
namespace {

using namespace std::chrono_literals;
using Clock = ExportPacer::Clock;

TEST(PlanPacingTest, KeepsTheRateUnlessTheCycleWouldOutlastItsAllowance) {
  struct Case {
    std::int32_t rate;
    std::size_t packets;
    double allowed;
    double expectedRate;
    bool raised;
  };
  const std::vector<Case> cases = {
      {20000, 5000, 30.0, 20000.0, false},    // 0.25 s of 30
      {20000, 150000, 30.0, 20000.0, false},  // 7.5 s
      {20000, 1000000, 30.0, 33333.3, true},  // 50 s would be too long
      {1000, 100, 0.5, 1000.0, false},        // exactly 0.1 s
      {1000, 1000, 0.5, 2000.0, true},        // 1 s of 0.5
      {1000, 1000, 0.0, 1000.0, false},       // no holding interval: no limit
      {0, 1000000, 30.0, 0.0, false},         // unpaced
      {-5, 10, 30.0, 0.0, false},             // unpaced
      {20000, 0, 30.0, 0.0, false},           // nothing to send
  };
  for (const Case& c : cases) {
    const PacingPlan plan = planPacing(c.rate, c.packets, c.allowed);
    EXPECT_NEAR(plan.packetsPerSecond, c.expectedRate, 0.1) << c.rate << " " << c.packets;
    EXPECT_EQ(plan.raised, c.raised) << c.rate << " " << c.packets;
  }
}

// A clock that only moves when the pacer waits: every wait ends exactly at its deadline.
class FakeTiming {
 public:
  ExportPacer::Timing timing() {
    return {[this] { return now; },
            [this](Clock::time_point until) {
              if (until > now) now = until;
              ++waits;
              return false;
            }};
  }
  double elapsed() const { return std::chrono::duration<double>(now - start).count(); }

  Clock::time_point start = Clock::time_point{} + 1000s;
  Clock::time_point now = start;
  int waits = 0;
};

// Admits the cycle's packets in queues of 32; returns (time, packets admitted at it) per call.
std::vector<std::pair<double, std::size_t>> drain(ExportPacer& pacer, FakeTiming& fake, std::size_t packets,
                                                  const std::function<void(std::size_t)>& afterAdmit = {}) {
  std::vector<std::pair<double, std::size_t>> admitted;
  std::size_t left = packets;
  while (left > 0) {
    const std::size_t now = pacer.admit(std::min<std::size_t>(left, 32));
    admitted.emplace_back(fake.elapsed(), now);
    left -= now;
    if (afterAdmit) afterAdmit(packets - left);
  }
  return admitted;
}

TEST(ExportPacerTest, LowRateSendsOnePacketAtATimeEvenly) {
  FakeTiming fake;
  ExportPacer pacer;
  pacer.startCycle(planPacing(1000, 5, 0), 5, fake.timing(), [] { return false; });
  const auto admitted = drain(pacer, fake, 5);
  const std::vector<std::pair<double, std::size_t>> expected = {
      {0.0, 1}, {0.001, 1}, {0.002, 1}, {0.003, 1}, {0.004, 1}};
  ASSERT_EQ(admitted.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(admitted[i].first, expected[i].first, 1e-6) << i;
    EXPECT_EQ(admitted[i].second, expected[i].second) << i;
  }
}

TEST(ExportPacerTest, HighRateSendsSlicesOfHalfAMillisecondAndKeepsTheAverage) {
  FakeTiming fake;
  ExportPacer pacer;
  constexpr std::size_t kPackets = 100000;
  pacer.startCycle(planPacing(100000, kPackets, 0), kPackets, fake.timing(), [] { return false; });
  std::size_t sent = 0;
  for (const auto& [at, count] : drain(pacer, fake, kPackets)) {
    EXPECT_LE(count, 50u);
    sent += count;
    // No packet leaves before its turn.
    EXPECT_GE(at + 1e-9, static_cast<double>(sent - 1) / 100000.0);
  }
  EXPECT_NEAR(fake.elapsed(), 0.99999, 1e-4);
  EXPECT_LT(fake.waits, 5000);  // one wait per slice, not one per packet
}

TEST(ExportPacerTest, StopRequestSendsTheRestWithinTheStopsAllowance) {
  FakeTiming fake;
  ExportPacer pacer;
  bool stop = false;
  // 100 s at the rate; the stop comes after 10 packets (0.9 s).
  pacer.startCycle(planPacing(100, 10000, 0), 10000, fake.timing(), [&] { return stop; });
  drain(pacer, fake, 10000, [&](std::size_t sent) { stop = stop || sent >= 10; });
  EXPECT_NEAR(fake.elapsed(), 0.09 + ExportPacer::kStopAllowanceSeconds, 0.01);

  // A cycle that starts after the stop request is hurried from its start.
  FakeTiming later;
  pacer.startCycle(planPacing(100, 10000, 0), 10000, later.timing(), [] { return true; });
  drain(pacer, later, 10000);
  EXPECT_NEAR(later.elapsed(), ExportPacer::kStopAllowanceSeconds, 0.01);
}

TEST(ExportPacerTest, UnpacedAdmitsEverythingWithoutWaiting) {
  FakeTiming fake;
  ExportPacer pacer;
  EXPECT_EQ(pacer.admit(32), 32u);  // before any cycle
  pacer.startCycle(planPacing(0, 1000, 30), 1000, fake.timing(), [] { return false; });
  EXPECT_EQ(pacer.admit(32), 32u);
  pacer.startCycle(planPacing(10, 3, 30), 3, fake.timing(), [] { return false; });
  pacer.endCycle();
  EXPECT_EQ(pacer.admit(32), 32u);
  EXPECT_EQ(fake.waits, 0);
}

}  // namespace
}  // namespace qvt
