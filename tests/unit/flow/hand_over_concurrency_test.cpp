// Many analysers handing over (and merging) at once while the sender takes: every table arrives
// exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <thread>
#include <utility>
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
  // A table of one flow is one piece; empty tables hand nothing over.
  EXPECT_EQ(udpV4, total);
  EXPECT_EQ(tcpV4 + tcpV6 + udpV6, 0u);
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

// TCP/IPv4 batches drawn from a pool of keys, the same for a given analyser and batch: keys seen
// in many batches, with counts, times, tos and flags that differ from batch to batch.
constexpr std::uint32_t kKeyPool = 60000;
constexpr std::uint32_t kFlowsPerBatch = 1500;
constexpr int kBatchesOfKeys = 24;

BatchFlowTables batchOfKeys(int analyser, int batch) {
  BatchFlowTables tables;
  std::uint32_t draw = static_cast<std::uint32_t>(analyser * 7919 + batch * 104729 + 1);
  for (std::uint32_t i = 0; i < kFlowsPerBatch; ++i) {
    draw = draw * 1664525u + 1013904223u;
    const std::uint32_t k = draw % kKeyPool;
    TcpFlowRecord& record = tables.of<FlowKind::TCPv4>()[makeFlowKeyV4(k, static_cast<std::uint16_t>(k), 7, 80, 6)];
    const auto seq = static_cast<std::int32_t>(batch * kAnalysers + analyser);
    record.packets += 1 + (k + static_cast<std::uint32_t>(seq)) % 3;
    record.bytes += 100 * record.packets;
    record.firstSeen = {seq + 10, static_cast<std::int32_t>(k % 1000)};
    record.lastSeen = {seq + 20, static_cast<std::int32_t>(k % 1000)};
    record.tos = static_cast<std::uint8_t>(seq);
    record.tcpFlags = static_cast<std::uint8_t>(record.tcpFlags | (1u << (static_cast<std::uint32_t>(seq) % 8)));
  }
  return tables;
}

using TcpV4Flows = std::map<std::pair<std::uint32_t, std::uint16_t>, TcpFlowRecord>;

template <typename Table>
TcpV4Flows flowsOf(const Table& merged) {
  TcpV4Flows flows;
  for (const auto& [key, record] : merged) {
    EXPECT_TRUE(flows.emplace(std::pair{key.srcAddr, key.srcPort}, record).second) << "a key held twice";
  }
  return flows;
}

// Every batch merged by one thread, in batch order.
TcpV4Flows mergedSerially() {
  std::vector<FlowTableOf<FlowKind::TCPv4>> slots;
  for (int b = 0; b < kBatchesOfKeys; ++b) {
    for (int a = 0; a < kAnalysers; ++a) slots.push_back(std::move(batchOfKeys(a, b).of<FlowKind::TCPv4>()));
  }
  MergedFlowTable<FlowKeyV4, TcpFlowRecord> merged;
  mergeFlowTables(std::move(slots), merged);
  return flowsOf(merged);
}

// The analysers merge their own and each other's pieces of one kind at once, some after every
// batch, some after several (past the mark of flows waiting, they wait their turn at a
// partition), and the sender takes once they are done.
MergedTableOf<FlowKind::TCPv4> mergedByAnalysers(HashMapGrouperSender& grouper) {
  std::vector<std::thread> analysers;
  for (int a = 0; a < kAnalysers; ++a) {
    analysers.emplace_back([&grouper, a] {
      for (int b = 0; b < kBatchesOfKeys; ++b) {
        grouper.handOverTables(batchOfKeys(a, b));
        if (a % 2 == 0 || b % 8 == 7) grouper.mergeHandedOver();
      }
    });
  }
  for (std::thread& analyser : analysers) analyser.join();
  return grouper.takeMerged<FlowKind::TCPv4>();
}

TEST(HandOverConcurrency, AnalysersMergingOneKindAtOnceGiveWhatOneSerialMergeGives) {
  const TcpV4Flows serial = mergedSerially();
  ASSERT_GT(serial.size(), 40000u);
  HashMapGrouperSender grouper;
  const TcpV4Flows concurrent = flowsOf(mergedByAnalysers(grouper));
  ASSERT_EQ(concurrent.size(), serial.size());
  std::size_t differing = 0;
  for (const auto& [key, record] : serial) {
    const auto found = concurrent.find(key);
    ASSERT_NE(found, concurrent.end());
    const TcpFlowRecord& other = found->second;
    // Sums, the earliest first packet (and its tos), the latest last, every flag.
    if (other.packets != record.packets || other.bytes != record.bytes || !(other.firstSeen == record.firstSeen) ||
        !(other.lastSeen == record.lastSeen) || other.tos != record.tos || other.tcpFlags != record.tcpFlags) {
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(grouper.heldFlows(), 0u);
}

TEST(HandOverConcurrency, AnalysersMergingOneKindAtOnceKeepTheRoomBound) {
  // Room for 2 x 8 000 new keys, and some 55 000 keys handed over: merges that run at once may
  // each take the same room, so the bound is passed by at most what they merge at once (a few
  // pieces of a batch per analyser), and every packet of a key refused is counted.
  const std::uint64_t budget = 8000;
  HashMapGrouperSender grouper;
  grouper.setFlowBudget(budget);
  const TcpV4Flows kept = flowsOf(mergedByAnalysers(grouper));
  EXPECT_GE(kept.size(), 2 * budget);
  EXPECT_LE(kept.size(), 2 * budget + kAnalysers * kFlowsPerBatch);
  std::uint64_t handedOver = 0;
  for (int b = 0; b < kBatchesOfKeys; ++b) {
    for (int a = 0; a < kAnalysers; ++a) {
      const BatchFlowTables batch = batchOfKeys(a, b);
      for (const auto& [key, record] : batch.of<FlowKind::TCPv4>()) handedOver += record.packets;
    }
  }
  std::uint64_t merged = 0;
  for (const auto& [key, record] : kept) merged += record.packets;
  EXPECT_EQ(merged + grouper.takeNoRoomPackets(), handedOver);
}

}  // namespace
}  // namespace qvt
