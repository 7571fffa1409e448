// Counts every heap allocation of the process while a warmed-up capture path moves packets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "capture/batch_queue.hpp"
#include "capture/producer.hpp"
#include "support/log_records.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
// These are the replacements: the memory did come from malloc, whatever GCC infers from the names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace qvt {
namespace {

struct TickingClock {
  // A new second every 2000 reads: batches of one to two thousand packets.
  mutable std::int64_t reads = 0;
  std::int64_t wallSeconds() const { return reads++ / 2000; }
};

constexpr std::uint32_t kPacketsPerRound = 20000;

// Packets of every size through callback, batch and queue; the open batch is queued at the end.
void movePackets(ProducerState<TickingClock>& state) {
  static const std::vector<std::uint8_t> frame(1514, 0x5a);
  pcap_pkthdr header{};
  for (std::uint32_t i = 0; i < kPacketsPerRound; ++i) {
    header.caplen = 60 + i % 1455;
    header.len = header.caplen;
    onPacket<TickingClock>(reinterpret_cast<u_char*>(&state), &header, frame.data());
  }
  closeCurrentBatch(state);
}

TEST(CapturePathAllocations, NoneOncePoolsHaveWarmedUp) {
  test::LogCapture log;
  TickingClock clock;
  BatchQueue queue;
  ProducerState<TickingClock> state(*log.logger, clock, queue, 1);
  std::atomic<bool> stop{false};
  std::atomic<bool> hold{true};
  std::atomic<std::size_t> released{0};
  // Batches are released on another thread, as analysers do.
  std::thread analyser([&] {
    while (!stop.load()) {
      if (hold.load()) {
        std::this_thread::yield();
      } else if (auto batch = queue.dequeueBatch()) {
        // Counted once it is back in its pools: the next round may start as soon as it counts.
        const std::size_t packets = batch->size();
        batch.reset();
        released += packets;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::size_t sent = 0;
  const auto round = [&] {
    movePackets(state);
    sent += kPacketsPerRound;
    while (released.load() < sent) std::this_thread::yield();
  };

  // Warm-up: every batch of a round is in flight at once before the first comes back, the most
  // a round can ever need.
  movePackets(state);
  sent += kPacketsPerRound;
  hold = false;
  while (released.load() < sent) std::this_thread::yield();
  round();
  const std::size_t before = allocations.load();
  for (int i = 0; i < 5; ++i) round();
  const std::size_t during = allocations.load() - before;
  stop = true;
  analyser.join();
  EXPECT_EQ(during, 0u) << "allocations while moving " << 5 * kPacketsPerRound << " packets";
}

}  // namespace
}  // namespace qvt
