#include "capture/producer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/log_records.hpp"

namespace qvt {
namespace {

struct SteppedClock {
  std::int64_t now = 1000;
  std::int64_t wallSeconds() const { return now; }
};

class Producer : public ::testing::Test {
 protected:
  // The state works on the fixture's own clock and queue, so a later change to clock.now is seen
  // by the next packet.
  ProducerState<SteppedClock> stateWithPeriod(std::int32_t period) { return {*log.logger, clock, queue, period}; }

  // One packet per call; its first byte is its number.
  void arrive(ProducerState<SteppedClock>& state) {
    const std::uint8_t bytes[1] = {next++};
    addPacketToBatch(state, PacketHeader{0, 0, 1, 60}, bytes);
  }
  // The packet numbers of each queued batch, oldest batch first.
  std::vector<std::vector<int>> queuedBatches() {
    std::vector<std::vector<int>> batches;
    // Reading empties the queue: a second call gives only batches queued since the first, so a
    // test can expect {4, 5} alone after {1, 2, 3}.
    while (auto batch = queue.dequeueBatch()) {
      std::vector<int> numbers;
      for (const CapturedPacket* packet = batch->first; packet; packet = packet->next)
        numbers.push_back(packet->data[0]);
      batches.push_back(numbers);
    }
    return batches;
  }

  test::LogCapture log;
  SteppedClock clock;
  BatchQueue queue;
  std::uint8_t next = 1;
};

TEST_F(Producer, FirstPacketAtOrAfterDeadlineClosesBatchAndBelongsToIt) {
  auto state = stateWithPeriod(1);
  arrive(state);
  arrive(state);
  EXPECT_TRUE(queuedBatches().empty());
  clock.now = 1001;
  arrive(state);  // the deadline 1001 is reached
  EXPECT_EQ(queuedBatches(), (std::vector<std::vector<int>>{{1, 2, 3}}));
  EXPECT_EQ(state.currentBatch, nullptr);

  // The next packet opens a batch whose deadline counts from its own arrival.
  arrive(state);
  EXPECT_EQ(state.deadline, 1002);
  clock.now = 1002;
  arrive(state);
  EXPECT_EQ(queuedBatches(), (std::vector<std::vector<int>>{{4, 5}}));
}

TEST_F(Producer, QuietInterfaceKeepsLastBatchOpen) {
  auto state = stateWithPeriod(1);
  arrive(state);
  clock.now = 5000;
  // No packet follows the jump to 5000, so nothing compares the clock with the deadline 1001.
  EXPECT_TRUE(queuedBatches().empty());
  ASSERT_NE(state.currentBatch, nullptr);
  EXPECT_EQ(state.currentBatch->size(), 1u);
}

TEST_F(Producer, PeriodOfZeroOrLessGivesBatchesOfOnePacket) {
  // With the clock at 1000 the deadlines are 1000, 999 and -2147482648, each already reached by
  // the packet that opens the batch.
  for (const std::int32_t period : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    auto state = stateWithPeriod(period);
    next = 1;
    arrive(state);
    arrive(state);
    arrive(state);
    EXPECT_EQ(queuedBatches(), (std::vector<std::vector<int>>{{1}, {2}, {3}})) << period;
  }
}

TEST_F(Producer, ClockSetBackKeepsBatchOpenUntilDeadlineComesAgain) {
  auto state = stateWithPeriod(2);
  arrive(state);  // deadline 1002
  // The deadline must stay 1002. Counted again from this packet it would be 502, and the packet at
  // 1001 would close the batch early.
  clock.now = 500;
  arrive(state);
  clock.now = 1001;
  arrive(state);
  EXPECT_TRUE(queuedBatches().empty());
  clock.now = 1002;
  arrive(state);
  EXPECT_EQ(queuedBatches(), (std::vector<std::vector<int>>{{1, 2, 3, 4}}));
}

TEST_F(Producer, DeadlineIsWidenedBeforeAdding) {
  // Neither this time nor its sum with the period fits in 32 bits, so the addition has to be done
  // in 64.
  clock.now = std::int64_t{1} << 40;
  auto state = stateWithPeriod(std::numeric_limits<std::int32_t>::max());
  arrive(state);
  EXPECT_EQ(state.deadline, (std::int64_t{1} << 40) + std::numeric_limits<std::int32_t>::max());
}

TEST_F(Producer, ClosingQueuesOpenBatchOnlyWhenItHoldsPackets) {
  auto state = stateWithPeriod(60);
  closeCurrentBatch(state);
  EXPECT_TRUE(queuedBatches().empty());
  arrive(state);
  arrive(state);
  closeCurrentBatch(state);
  EXPECT_EQ(queuedBatches(), (std::vector<std::vector<int>>{{1, 2}}));
  EXPECT_EQ(state.currentBatch, nullptr);
}

TEST_F(Producer, CallbackCopiesLibraryHeaderAndCountsPackets) {
  auto state = stateWithPeriod(0);
  pcap_pkthdr header{};
  header.ts.tv_sec = 1700000123;
  header.ts.tv_usec = 654321;
  header.caplen = 3;
  header.len = 1514;
  const u_char bytes[3] = {0xaa, 0xbb, 0xcc};
  // The state travels through the library's untyped user pointer, so the template argument must
  // name the clock type the state was built with.
  onPacket<SteppedClock>(reinterpret_cast<u_char*>(&state), &header, bytes);
  // A packet with no captured bytes still counts and is queued, but its data pointer is null.
  header.caplen = 0;
  onPacket<SteppedClock>(reinterpret_cast<u_char*>(&state), &header, bytes);
  EXPECT_EQ(state.deliveredPackets, 2u);

  auto batch = queue.dequeueBatch();
  ASSERT_NE(batch, nullptr);
  const PacketHeader& copied = batch->first->header;
  EXPECT_EQ(copied.tsSec, 1700000123);
  EXPECT_EQ(copied.tsUsec, 654321);
  EXPECT_EQ(copied.caplen, 3u);
  EXPECT_EQ(copied.len, 1514u);
  EXPECT_EQ(std::vector<std::uint8_t>(batch->first->data, batch->first->data + 3),
            (std::vector<std::uint8_t>{0xaa, 0xbb, 0xcc}));
  auto empty = queue.dequeueBatch();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->first->data, nullptr);
}

// A batch closes at its bound of packets or of bytes, long before its deadline, with the packet
// that reached the bound; the next packet opens a batch of its own.
TEST_F(Producer, BatchClosesEarlyAtItsBoundOfPacketsOrBytes) {
  struct Case {
    const char* name;
    std::uint32_t caplen;
    std::size_t packetsPerBatch;
  };
  // Small packets reach the packet bound first; large ones the byte bound, with the last chunk
  // used up to its last few kilobytes.
  const std::size_t largeFootprint = sizeof(CapturedPacket) + 1504;
  const std::size_t perChunk = (PacketBatch::kChunkSize - 64) / largeFootprint;
  const Case cases[] = {
      {"small packets", 60, PacketBatch::kMaxPackets},
      {"large packets", 1500, perChunk * (PacketBatch::kMaxBytes / PacketBatch::kChunkSize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = stateWithPeriod(60);
    const std::vector<std::uint8_t> bytes(c.caplen, 7);
    for (std::size_t i = 0; i < c.packetsPerBatch + 1; ++i)
      addPacketToBatch(state, PacketHeader{0, 0, c.caplen, c.caplen}, bytes.data());
    std::vector<std::size_t> sizes;
    while (auto batch = queue.dequeueBatch()) {
      sizes.push_back(batch->size());
      EXPECT_LE(batch->bytes(), PacketBatch::kMaxBytes + PacketBatch::kChunkSize);
    }
    EXPECT_EQ(sizes, std::vector<std::size_t>{c.packetsPerBatch});
    ASSERT_NE(state.currentBatch, nullptr);
    EXPECT_EQ(state.currentBatch->size(), 1u);
  }
}

// Packets kept where they were read: the batch's bytes are the blocks it holds, it closes at its
// byte bound as a batch of copies does, and the next batch shares the block it closed in.
TEST_F(Producer, BatchOfPacketsInReadBlocksClosesAtItsBoundOfBytes) {
  auto state = stateWithPeriod(60);
  constexpr std::uint32_t kCaplen = 1500;
  const std::size_t perBlock = ReadBlock::pooledCapacity() / kCaplen;
  std::vector<ReadBlock*> blocks;
  std::size_t added = 0;
  const auto addOne = [&] {
    if (added % perBlock == 0) {
      if (!blocks.empty()) blocks.back()->release();
      blocks.push_back(ReadBlock::make(ReadBlock::pooledCapacity()));
    }
    std::uint8_t* bytes = blocks.back()->bytes() + (added % perBlock) * kCaplen;
    bytes[0] = static_cast<std::uint8_t>(added);
    addPacketToBatch(state, PacketHeader{0, 0, kCaplen, kCaplen}, bytes, blocks.back());
    ++added;
  };
  while (state.batchesQueued == 0) addOne();
  // Two more, in the block the batch closed in.
  addOne();
  addOne();
  blocks.back()->release();
  auto closed = queue.dequeueBatch();
  ASSERT_NE(closed, nullptr);
  EXPECT_GE(closed->bytes(), PacketBatch::kMaxBytes);
  EXPECT_LE(closed->bytes(), PacketBatch::kMaxBytes + PacketBatch::kChunkSize);
  ASSERT_NE(state.currentBatch, nullptr);
  const CapturedPacket* open = state.currentBatch->first;
  EXPECT_EQ(open->data, closed->last->data + kCaplen);
  closed.reset();
  std::size_t number = added - state.currentBatch->size();
  for (; open; open = open->next, ++number) EXPECT_EQ(open->data[0], static_cast<std::uint8_t>(number));
}

}  // namespace
}  // namespace qvt
