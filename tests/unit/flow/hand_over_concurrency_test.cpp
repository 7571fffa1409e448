// Many analysers handing over at once while the sender takes: every table arrives exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "flow/hand_over.hpp"

namespace qvt {
namespace {

TEST(HandOverConcurrency, DeliversEveryTableOnceWhileTheSenderTakes) {
  constexpr int kAnalysers = 6;
  constexpr int kBatchesEach = 300;
  HashMapGrouperSender grouper;
  std::atomic<int> running{kAnalysers};
  std::vector<std::thread> analysers;
  for (int a = 0; a < kAnalysers; ++a) {
    analysers.emplace_back([&, a] {
      for (int b = 0; b < kBatchesEach; ++b) {
        BatchFlowTables tables;
        // One flow per table, named by analyser and batch.
        tables.udpV4[makeFlowKeyV4(static_cast<std::uint32_t>(a), static_cast<std::uint16_t>(b), 0, 0, 17)].packets = 1;
        grouper.handOverTables(std::move(tables));
        grouper.addCounts(3, 2, 100);
      }
      running.fetch_sub(1);
    });
  }

  std::size_t tcpV4 = 0, udpV4 = 0, tcpV6 = 0, udpV6 = 0;
  std::vector<int> seen(kAnalysers * kBatchesEach, 0);
  auto take = [&] {
    tcpV4 += grouper.takeTableSlotsTCPv4().size();
    for (const auto& table : grouper.takeTableSlotsUDPv4()) {
      ++udpV4;
      for (const auto& [key, record] : table) ++seen[key.srcAddr * kBatchesEach + key.srcPort];
    }
    tcpV6 += grouper.takeTableSlotsTCPv6().size();
    udpV6 += grouper.takeTableSlotsUDPv6().size();
  };
  while (running.load() > 0) take();
  for (std::thread& analyser : analysers) analyser.join();
  take();

  const std::size_t total = kAnalysers * kBatchesEach;
  EXPECT_EQ(tcpV4, total);
  EXPECT_EQ(udpV4, total);
  EXPECT_EQ(tcpV6, total);
  EXPECT_EQ(udpV6, total);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(total));
  grouper.withStatsLocked([&](PacketCounts& totals) {
    EXPECT_EQ(totals.totc, 3u * total);
    EXPECT_EQ(totals.ipc, 2u * total);
    EXPECT_EQ(totals.totalBytes, 100u * total);
  });
}

}  // namespace
}  // namespace qvt
