// Many analysers handing over (and merging) at once while the sender takes: every table arrives
// exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "flow/hand_over.hpp"

namespace qvt {
namespace {

constexpr int kAnalysers = 6;
constexpr int kBatchesEach = 300;

// kAnalysers threads call batch(analyser, batch) kBatchesEach times each, while this thread
// calls take() over and over; take() runs once more after they have all ended.
template <typename Batch, typename Take>
void whileAnalysersRun(Batch batch, Take take) {
  // The count starts at its full value before any thread runs, so the loop below cannot end while
  // an analyser has yet to start. Each thread lowers it after its last batch, so zero means that
  // every batch call has returned.
  std::atomic<int> running{kAnalysers};
  std::vector<std::thread> analysers;
  for (int a = 0; a < kAnalysers; ++a) {
    // The index is captured by value because the loop goes on changing it. The rest may be
    // captured by reference, since the threads are joined before this function returns.
    analysers.emplace_back([&, a] {
      for (int b = 0; b < kBatchesEach; ++b) batch(a, b);
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) take();
  for (std::thread& analyser : analysers) analyser.join();
  // Tables handed over after the loop's last take would be missed without this call.
  take();
}

TEST(HandOverConcurrency, DeliversEveryTableOnceWhileTheSenderTakes) {
  HashMapGrouperSender grouper;
  auto batch = [&](int a, int b) {
    BatchFlowTables tables;
    // One flow per table, named by analyser and batch.
    tables.of<FlowKind::UDPv4>()[makeFlowKeyV4(static_cast<std::uint32_t>(a), static_cast<std::uint16_t>(b), 0, 0, 17)]
        .packets = 1;
    grouper.handOverTables(std::move(tables));
    grouper.addCounts(3, 2, 100);
  };

  std::size_t tcpV4 = 0, udpV4 = 0, tcpV6 = 0, udpV6 = 0;
  // One slot per batch, at analyser * 300 + batch: analyser 2 with batch 5 lands at 605. Only the
  // taking thread writes here, so plain integers are enough.
  std::vector<int> seen(kAnalysers * kBatchesEach, 0);
  auto take = [&] {
    tcpV4 += grouper.takeTableSlots<FlowKind::TCPv4>().size();
    for (const auto& table : grouper.takeTableSlots<FlowKind::UDPv4>()) {
      ++udpV4;
      for (const auto& [key, record] : table) ++seen[key.srcAddr * kBatchesEach + key.srcPort];
    }
    tcpV6 += grouper.takeTableSlots<FlowKind::TCPv6>().size();
    udpV6 += grouper.takeTableSlots<FlowKind::UDPv6>().size();
  };
  whileAnalysersRun(batch, take);

  const std::size_t total = kAnalysers * kBatchesEach;
  // Only UDPv4 receives a flow, yet each kind must reach 1800, because a hand-over passes on a
  // table of every kind, empty or not.
  EXPECT_EQ(tcpV4, total);
  EXPECT_EQ(udpV4, total);
  EXPECT_EQ(tcpV6, total);
  EXPECT_EQ(udpV6, total);
  // Counting the slots that equal 1 catches both errors: a lost table leaves 0 and a repeated one
  // leaves 2.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(total));
  grouper.withStatsLocked([&](PacketCounts& totals) {
    EXPECT_EQ(totals.totc, 3u * total);
    EXPECT_EQ(totals.ipc, 2u * total);
    EXPECT_EQ(totals.totalBytes, 100u * total);
  });
}

TEST(HandOverConcurrency, MergesEveryFlowOnceWhileAnalysersMergeAndTheSenderTakes) {
  HashMapGrouperSender grouper;
  auto batch = [&](int a, int b) {
    BatchFlowTables tables;
    // A flow of its own, and one flow that every batch shares.
    tables
        .of<FlowKind::UDPv4>()[makeFlowKeyV4(static_cast<std::uint32_t>(a + 1), static_cast<std::uint16_t>(b), 0, 0,
                                             17)]
        .packets = 1;
    // Source address 0 belongs to the shared flow alone, which is why the batch's own flow uses a
    // + 1 and the take subtracts 1 again.
    tables.of<FlowKind::UDPv4>()[makeFlowKeyV4(0, 0, 0, 0, 17)].packets = 2;
    const std::array<std::uint8_t, 16> address{};
    tables.of<FlowKind::TCPv6>()[makeFlowKeyV6(address.data(), 1, address.data(), 2, 6)].packets = 1;
    grouper.handOverTables(std::move(tables));
    // Each analyser merges right after handing over, so merges compete with one another and with
    // takeMerged.
    grouper.mergeHandedOver();
  };

  std::vector<int> seen(kAnalysers * kBatchesEach, 0);
  std::uint64_t shared = 0;
  std::uint64_t tcpV6 = 0;
  auto take = [&] {
    for (const auto& [key, record] : grouper.takeMerged<FlowKind::UDPv4>()) {
      if (key.srcAddr == 0) {
        // Several takes may each return part of the shared flow, so only the sum over them is
        // fixed: 2 * 1800 = 3600.
        shared += record.packets;
      } else {
        seen[(key.srcAddr - 1) * kBatchesEach + key.srcPort] += static_cast<int>(record.packets);
      }
    }
    for (const auto& [key, record] : grouper.takeMerged<FlowKind::TCPv6>()) tcpV6 += record.packets;
  };
  whileAnalysersRun(batch, take);

  const std::size_t total = kAnalysers * kBatchesEach;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(total));
  EXPECT_EQ(shared, 2u * total);
  EXPECT_EQ(tcpV6, total);
  // The take above leaves this kind alone, so any record made from the empty TCPv4 tables would
  // still be here.
  EXPECT_TRUE(grouper.takeMerged<FlowKind::TCPv4>().empty());
}

}  // namespace
}  // namespace qvt
