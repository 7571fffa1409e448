// The producer's batches on a replay's clock: a batch closes when a packet's own time reaches
// its deadline, however fast the packets come in wall time.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/producer.hpp"
#include "run/run_clock.hpp"
#include "support/log_records.hpp"

namespace qvt {
namespace {

constexpr std::int64_t kStart = 1709251200;  // 2024-03-01 00:00:00 UTC

struct Arrival {
  std::int64_t second;  // after kStart
  std::int32_t usec;
};

struct BatchCase {
  const char* name;
  std::int32_t period;
  std::vector<Arrival> packets;
  std::vector<std::vector<int>> batches;  // packet numbers (from 1) of each queued batch
  std::size_t stillOpen;                  // packets of the batch left open at the end
};

class PacketTimeBatches : public ::testing::TestWithParam<BatchCase> {
 protected:
  PacketTimeBatches() {
    clock.useSource(ClockSource::Packets);
    clock.senderEnded();  // no sender: the first packet does not wait for one
  }

  test::LogCapture log;
  RunClock clock;
  BatchQueue queue;
};

TEST_P(PacketTimeBatches, BatchClosesWhenAPacketsTimeReachesItsDeadline) {
  const BatchCase& c = GetParam();
  ProducerState<PacketTimeline> state(*log.logger, clock.packetTime(), queue, c.period);
  std::uint8_t number = 1;
  for (const Arrival& arrival : c.packets) {
    // The replay's producer moves packet time on before the packet joins a batch.
    clock.packetTime().passPacket(kStart + arrival.second);
    const std::uint8_t bytes[1] = {number++};
    addPacketToBatch(state, PacketHeader{static_cast<std::int32_t>(kStart + arrival.second), arrival.usec, 1, 60},
                     bytes);
  }
  std::vector<std::vector<int>> batches;
  while (auto batch = queue.dequeueBatch()) {
    std::vector<int> numbers;
    for (const CapturedPacket* packet = batch->first; packet; packet = packet->next) numbers.push_back(packet->data[0]);
    batches.push_back(numbers);
  }
  EXPECT_EQ(batches, c.batches);
  EXPECT_EQ(state.batchesQueued, c.batches.size());
  EXPECT_EQ(state.currentBatch ? state.currentBatch->size() : 0u, c.stillOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Replay, PacketTimeBatches,
    ::testing::Values(
        // The first packet of the next second closes the batch and belongs to it.
        BatchCase{"OneSecondBatches",
                  1,
                  {{0, 0}, {0, 500000}, {1, 0}, {1, 300000}, {1, 999999}, {2, 1}, {2, 2}},
                  {{1, 2, 3}, {4, 5, 6}},
                  1},
        // A capture that pauses: the batch stays open until a packet comes at or after its deadline,
        // and a jump of a day closes it with one packet, not once per second skipped.
        BatchCase{"QuietThenJump", 1, {{0, 0}, {0, 10}, {86400, 0}, {86400, 5}}, {{1, 2, 3}}, 1},
        BatchCase{"LongerPeriod", 3, {{0, 0}, {1, 0}, {2, 999999}, {3, 0}, {4, 0}}, {{1, 2, 3, 4}}, 1},
        // An older packet neither closes the batch nor moves its deadline.
        BatchCase{"OlderPacket", 1, {{5, 0}, {4, 0}, {5, 1}, {6, 0}, {3, 0}}, {{1, 2, 3, 4}}, 1},
        BatchCase{"ZeroPeriod", 0, {{0, 0}, {0, 1}, {0, 2}}, {{1}, {2}, {3}}, 0}),
    [](const ::testing::TestParamInfo<BatchCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvt
