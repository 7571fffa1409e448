// The hand-over store: tables in hand-over order, none lost, merged as they arrive, and the merge
// of a flow whose packets fell into several batches.
#include "flow/hand_over.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fenced_packets.hpp"
#include "flow/bucket_pool.hpp"
#include "flow/packet_analysis.hpp"
#include "flow_text.hpp"
#include "frame_builder.hpp"

namespace qvt {
namespace {

using test::join;
namespace ether = test::ether;

// Four tables, each holding one flow whose source port is `tag`, so that order can be checked.
BatchFlowTables taggedTables(std::uint16_t tag) {
  BatchFlowTables tables;
  tables.of<FlowKind::TCPv4>().try_emplace(makeFlowKeyV4(1, tag, 2, 0, 6));
  tables.of<FlowKind::UDPv4>().try_emplace(makeFlowKeyV4(1, tag, 2, 0, 17));
  const std::uint8_t address[16] = {};
  tables.of<FlowKind::TCPv6>().try_emplace(makeFlowKeyV6(address, tag, address, 0, 6));
  tables.of<FlowKind::UDPv6>().try_emplace(makeFlowKeyV6(address, tag, address, 0, 17));
  return tables;
}

// The tags of the pieces taken, one flow each. Pieces come partition after partition; within a
// partition they must keep hand-over order: every partition's tags rise.
template <typename Piece>
std::vector<std::uint16_t> tags(const std::vector<Piece>& pieces) {
  std::vector<std::uint16_t> out;
  std::vector<std::size_t> partitions;
  const FlowKeyHash hash;
  for (const Piece& piece : pieces) {
    EXPECT_EQ(piece.size(), 1u);
    out.push_back(piece.begin()->first.srcPort);
    partitions.push_back(partitionOf(hash(piece.begin()->first)));
  }
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_LE(partitions[i - 1], partitions[i]) << "pieces partition after partition";
    if (partitions[i - 1] == partitions[i]) {
      EXPECT_LT(out[i - 1], out[i]) << "hand-over order within a partition";
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HandOver, KeepsEveryTablePastAHundredInHandOverOrder) {
  HashMapGrouperSender grouper;
  std::vector<std::uint16_t> expected;
  for (std::uint16_t tag = 1; tag <= 250; ++tag) {
    grouper.handOverTables(taggedTables(tag));
    expected.push_back(tag);
  }
  // The four kinds are taken separately, and each must give the full list from 1 to 250 by itself.
  EXPECT_EQ(tags(grouper.takeTableSlots<FlowKind::TCPv4>()), expected);
  EXPECT_EQ(tags(grouper.takeTableSlots<FlowKind::UDPv4>()), expected);
  EXPECT_EQ(tags(grouper.takeTableSlots<FlowKind::TCPv6>()), expected);
  EXPECT_EQ(tags(grouper.takeTableSlots<FlowKind::UDPv6>()), expected);
}

TEST(HandOver, TakesNothingWhenNothingWasHandedOver) {
  HashMapGrouperSender grouper;
  EXPECT_TRUE(grouper.takeTableSlots<FlowKind::TCPv4>().empty());
  grouper.handOverTables(taggedTables(1));
  // A take empties the store for its own kind only: the second UDPv6 take finds nothing, while the
  // TCPv4 table is still waiting.
  EXPECT_EQ(grouper.takeTableSlots<FlowKind::UDPv6>().size(), 1u);
  EXPECT_TRUE(grouper.takeTableSlots<FlowKind::UDPv6>().empty());
  // The other kinds still hold theirs.
  EXPECT_EQ(grouper.takeTableSlots<FlowKind::TCPv4>().size(), 1u);
}

TEST(HandOver, StartsAfreshAfterATake) {
  HashMapGrouperSender grouper;
  grouper.handOverTables(taggedTables(1));
  grouper.handOverTables(taggedTables(2));
  EXPECT_EQ(tags(grouper.takeTableSlots<FlowKind::TCPv4>()), (std::vector<std::uint16_t>{1, 2}));
  grouper.handOverTables(taggedTables(3));
  EXPECT_EQ(tags(grouper.takeTableSlots<FlowKind::TCPv4>()), (std::vector<std::uint16_t>{3}));
  // TCPv6 was not taken between the hand-overs, so it still holds all three tables, while TCPv4
  // had already given up the first two.
  EXPECT_EQ(tags(grouper.takeTableSlots<FlowKind::TCPv6>()), (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(HandOver, EmptyBatchHandsOverNothing) {
  HashMapGrouperSender grouper;
  BatchFlowTables tables;
  const std::atomic<bool> stop{false};
  const BatchCounts counts = analysePackets(nullptr, tables, stop);
  grouper.handOverTables(std::move(tables));
  grouper.addCounts(counts.packets, counts.ipPackets, counts.bytes);
  EXPECT_TRUE(grouper.takeTableSlots<FlowKind::TCPv4>().empty());
  EXPECT_TRUE(grouper.takeTableSlots<FlowKind::UDPv4>().empty());
  EXPECT_TRUE(grouper.takeTableSlots<FlowKind::TCPv6>().empty());
  EXPECT_TRUE(grouper.takeTableSlots<FlowKind::UDPv6>().empty());
  EXPECT_EQ(grouper.heldFlows(), 0u);
  grouper.withStatsLocked([](PacketCounts& totals) {
    EXPECT_EQ(totals.totc, 0u);
    EXPECT_EQ(totals.ipc, 0u);
    EXPECT_EQ(totals.totalBytes, 0u);
  });
}

TEST(HandOver, AddsCountsUntilTheSenderResetsThem) {
  HashMapGrouperSender grouper;
  grouper.addCounts(10, 8, 1000);
  grouper.addCounts(5, 5, 500);
  // The callback gets the totals by reference, so assigning a fresh PacketCounts inside it resets
  // the store itself. The next addCounts then starts from zero, and totc reads 1 and not 16.
  grouper.withStatsLocked([](PacketCounts& totals) {
    EXPECT_EQ(totals.totc, 15u);
    EXPECT_EQ(totals.ipc, 13u);
    EXPECT_EQ(totals.totalBytes, 1500u);
    totals = PacketCounts{};
  });
  grouper.addCounts(1, 0, 0);
  grouper.withStatsLocked([](PacketCounts& totals) { EXPECT_EQ(totals.totc, 1u); });
}

// One TCP flow is cut into two batches, and the batch handed over first holds the later packets.
// The merged record therefore has to take the smallest first time and the largest last time,
// whichever table came first.
TEST(HandOver, MergesAFlowSplitOverBatchesHandedOverOutOfTimeOrder) {
  test::Ipv4Fields ip;
  const auto frame = [&](std::uint8_t flags) {
    return join({test::ethernet(ether::kIPv4), test::ipv4(ip), test::tcp(40000, 443, flags)});
  };
  test::FencedPackets packets;
  // The later batch finishes first.
  packets.add(frame(test::tcpflag::kAck), std::nullopt, std::nullopt, 20, 5);
  packets.add(frame(test::tcpflag::kFin | test::tcpflag::kAck), std::nullopt, std::nullopt, 30, 0);
  packets.add(frame(test::tcpflag::kSyn), std::nullopt, std::nullopt, 10, 7);
  packets.add(frame(test::tcpflag::kAck | test::tcpflag::kPsh), std::nullopt, 1000, 15, 0);

  HashMapGrouperSender grouper;
  const std::atomic<bool> stop{false};
  // The pairs are half-open index ranges: packets 0 and 1 form the first batch, 2 and 3 the
  // second.
  for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, 4}}) {
    BatchFlowTables tables;
    analysePackets(packets.link(begin, end), tables, stop);
    grouper.handOverTables(std::move(tables));
  }
  // The bytes are three frames of 54 plus the length of 1000 given for the fourth packet, 1162 in
  // all. The flags are the OR of all four packets: SYN 0x02, ACK 0x10, FIN 0x01 and PSH 0x08 make
  // 0x1b.
  EXPECT_EQ(test::flowLines(test::takeAndMerge(grouper)),
            std::vector<std::string>{"TCPv4 10.0.0.1:40000 > 10.0.0.2:443 proto 6 tos 0 | packets 4 bytes 1162 "
                                     "first 10.000007 last 30.000000 flags 0x1b"});
}

// Merging as tables arrive gives what one merge at the take gives: each partition's keys in
// first-seen order, the first table's record kept for a key seen again, and nothing of a later
// take.
TEST(HandOver, MergedTakeFollowsHandOverOrderWhereverTheMergesFell) {
  const FlowKeyHash hash;
  std::vector<std::uint16_t> firstOrder;
  for (const std::vector<int>& mergeAfter : {std::vector<int>{}, {1}, {2, 4}, {1, 2, 3, 4, 5}}) {
    HashMapGrouperSender grouper;
    for (std::uint16_t tag = 1; tag <= 5; ++tag) {
      BatchFlowTables tables = taggedTables(tag);
      // Every table also holds the one flow they share, marked with its tos.
      UdpFlowRecord& shared = tables.of<FlowKind::UDPv4>()[makeFlowKeyV4(9, 9, 9, 9, 17)];
      shared.tos = static_cast<std::uint8_t>(tag);
      shared.packets = 1;
      grouper.handOverTables(std::move(tables));
      if (std::find(mergeAfter.begin(), mergeAfter.end(), tag) != mergeAfter.end()) grouper.mergeHandedOver();
    }
    const MergedTableOf<FlowKind::UDPv4> udp = grouper.takeMerged<FlowKind::UDPv4>();
    std::vector<std::uint16_t> order;
    std::vector<std::size_t> partitions;
    for (const auto& [key, record] : udp) {
      order.push_back(key.srcPort);
      partitions.push_back(partitionOf(hash(key)));
    }
    ASSERT_EQ(order.size(), 6u);
    // Within a partition, the first table's keys come first and then one new key per table, in
    // hand-over order.
    for (std::size_t i = 1; i < order.size(); ++i) {
      ASSERT_LE(partitions[i - 1], partitions[i]);
      if (partitions[i - 1] == partitions[i] && order[i - 1] != 9 && order[i] != 9) {
        EXPECT_LT(order[i - 1], order[i]);
      }
      if (partitions[i - 1] == partitions[i] && order[i] == 9) {
        EXPECT_EQ(order[i - 1], 1u);
      }
    }
    if (firstOrder.empty()) firstOrder = order;
    EXPECT_EQ(order, firstOrder) << mergeAfter.size();
    const UdpFlowRecord* shared = udp.find(makeFlowKeyV4(9, 9, 9, 9, 17));
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->tos, 1u);
    EXPECT_EQ(shared->packets, 5u);
    EXPECT_EQ(grouper.takeMerged<FlowKind::TCPv6>().size(), 5u);
    EXPECT_TRUE(grouper.takeMerged<FlowKind::UDPv4>().empty());
  }
}

// UDP/IPv4 flows from `source` with source ports first..last, `packets` packets each.
BatchFlowTables udpFlows(std::uint16_t first, std::uint16_t last, std::uint32_t packets, std::uint32_t source = 1) {
  BatchFlowTables tables;
  for (std::uint32_t port = first; port <= last; ++port) {
    tables.of<FlowKind::UDPv4>()[makeFlowKeyV4(source, static_cast<std::uint16_t>(port), 2, 53, 17)].packets = packets;
  }
  return tables;
}

// A cycle taken to be sent is only walked in order: its index goes back to the bucket pool at the
// take, and the next cycle's index, sized as this one grew, takes those pages while it is sent.
TEST(HandOver, ACycleTakenToBeSentLendsItsIndexToTheNext) {
  BucketPool& pool = BucketPool::instance();
  HashMapGrouperSender grouper;
  // 120 000 flows: an index of 26 244 slots in each partition, pooled.
  grouper.handOverTables(udpFlows(1, 60000, 2));
  grouper.handOverTables(udpFlows(1, 60000, 2, 3));
  grouper.mergeHandedOver();
  const std::size_t idleBefore = pool.idleBytes();
  const MergedFlowTables taken = grouper.takeMergedTables();
  const std::size_t idleAfterTake = pool.idleBytes();
  EXPECT_GT(idleAfterTake, idleBefore);

  std::uint64_t packets = 0;
  for (const auto& [key, record] : taken.of<FlowKind::UDPv4>()) packets += record.packets;
  EXPECT_EQ(packets, 240000u);

  grouper.handOverTables(udpFlows(1, 1, 1));
  grouper.mergeHandedOver();
  EXPECT_LT(pool.idleBytes(), idleAfterTake);
  EXPECT_EQ(grouper.takeMerged<FlowKind::UDPv4>().size(), 1u);
}

TEST(HandOverFlowBudget, CountsHeldFlowsFromHandOverToTake) {
  HashMapGrouperSender grouper;
  BatchFlowTables tables = taggedTables(1);  // one flow per kind
  grouper.handOverTables(std::move(tables));
  grouper.handOverTables(udpFlows(100, 104, 1));
  grouper.handOverTables(udpFlows(100, 102, 1));  // the same three flows again
  EXPECT_EQ(grouper.heldFlows(), 4u + 5u + 3u);   // waiting tables count their records
  grouper.mergeHandedOver();
  // Merging folds the three repeated flows into the ones already held, so the count falls from 12
  // to 9 although nothing was taken.
  EXPECT_EQ(grouper.heldFlows(), 4u + 5u);  // merged: each flow once
  grouper.handOverTables(udpFlows(200, 201, 1));
  EXPECT_EQ(grouper.heldFlows(), 11u);
  // The eight are one tagged flow, ports 100 to 104, and ports 200 and 201. The three left over
  // are the tagged flows of the other kinds.
  EXPECT_EQ(grouper.takeMerged<FlowKind::UDPv4>().size(), 8u);  // merges what waits, then takes it
  EXPECT_EQ(grouper.heldFlows(), 3u);
  grouper.takeMerged<FlowKind::TCPv4>();
  grouper.takeMerged<FlowKind::TCPv6>();
  grouper.takeMerged<FlowKind::UDPv6>();
  EXPECT_EQ(grouper.heldFlows(), 0u);
}

TEST(HandOverFlowBudget, SignalsOncePerCycleWhenTheBudgetIsReached) {
  HashMapGrouperSender grouper;
  grouper.setFlowBudget(5);
  grouper.handOverTables(udpFlows(1, 4, 1));
  EXPECT_FALSE(grouper.flowBudgetReached());
  EXPECT_FALSE(grouper.flowBudgetJustReached());
  // The fifth flow brings the count to exactly the budget, which already counts as reached.
  grouper.handOverTables(udpFlows(5, 5, 1));
  EXPECT_TRUE(grouper.flowBudgetReached());
  // This query consumes the signal: it is true once, while flowBudgetReached describes the state
  // and can be asked again.
  EXPECT_TRUE(grouper.flowBudgetJustReached());
  EXPECT_FALSE(grouper.flowBudgetJustReached());  // the sender was woken already
  grouper.takeMerged<FlowKind::UDPv4>();
  // A new cycle begins once the flows are taken and the budget is armed again. Only then can the
  // signal be given a second time.
  grouper.rearmFlowBudget();
  EXPECT_FALSE(grouper.flowBudgetReached());
  EXPECT_FALSE(grouper.flowBudgetJustReached());
  // Nine flows arrive in one hand-over and jump over the budget of 5 without stopping at it, and
  // the signal is still given.
  grouper.handOverTables(udpFlows(1, 9, 1));
  EXPECT_TRUE(grouper.flowBudgetJustReached());

  HashMapGrouperSender unlimited;  // budget 0
  // A budget of 0 means no limit, so even a thousand flows raise no signal.
  unlimited.handOverTables(udpFlows(1, 1000, 1));
  EXPECT_FALSE(unlimited.flowBudgetReached());
  EXPECT_FALSE(unlimited.flowBudgetJustReached());
}

// Flows 1-6 with 2 packets each are merged first, then flows 5-10 with 3 packets each: at twice the
// budget new flows find no room and their packets are counted, while flows 5 and 6, already
// held, still take their packets.
struct NoRoomCase {
  // Budget 4 allows 8 merged flows. Six are held, so two of the new flows 7 to 10 get in and two
  // do not, which leaves 2 * 3 = 6 packets without room. Budget 3 allows 6, so all four are
  // refused with 12 packets. Budget 5 allows 10, exactly what is needed, and 0 sets no limit.
  std::uint64_t budget;
  std::size_t merged;
  std::uint64_t noRoomPackets;
};

TEST(HandOverFlowBudget, AtTwiceTheBudgetNewFlowsFindNoRoomAndHeldFlowsStillCount) {
  for (const NoRoomCase& c : {NoRoomCase{0, 10, 0}, NoRoomCase{5, 10, 0}, NoRoomCase{4, 8, 6}, NoRoomCase{3, 6, 12}}) {
    SCOPED_TRACE(c.budget);
    HashMapGrouperSender grouper;
    grouper.setFlowBudget(c.budget);
    grouper.handOverTables(udpFlows(1, 6, 2));
    grouper.mergeHandedOver();
    grouper.handOverTables(udpFlows(5, 10, 3));
    grouper.mergeHandedOver();
    EXPECT_EQ(grouper.takeNoRoomPackets(), c.noRoomPackets);
    EXPECT_EQ(grouper.takeNoRoomPackets(), 0u);
    const MergedTableOf<FlowKind::UDPv4> merged = grouper.takeMerged<FlowKind::UDPv4>();
    EXPECT_EQ(merged.size(), c.merged);
    std::uint64_t packets = 0;
    for (const auto& [key, record] : merged) packets += record.packets;
    EXPECT_EQ(packets + c.noRoomPackets, 6u * 2 + 6u * 3);
    const UdpFlowRecord* held = merged.find(makeFlowKeyV4(1, 6, 2, 53, 17));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->packets, 5u);
  }
}

// The cycle being sent is still in memory: while it is, its flows take their share of the room,
// and a replay's analysers hold back at the budget; once it has been sent they do not.
TEST(HandOverFlowBudget, TheCycleBeingSentCountsUntilItHasBeenSent) {
  HashMapGrouperSender grouper;
  grouper.setFlowBudget(3);
  grouper.handOverTables(udpFlows(1, 5, 1));
  grouper.mergeHandedOver();
  const MergedFlowTables taken = grouper.takeMergedTables();
  EXPECT_EQ(taken.of<FlowKind::UDPv4>().size(), 5u);
  grouper.rearmFlowBudget();
  EXPECT_EQ(grouper.heldFlows(), 0u);
  EXPECT_FALSE(grouper.flowBudgetReached());
  EXPECT_TRUE(grouper.flowBudgetReachedWhileSending());

  // Five being sent, room for one more of twice the budget.
  grouper.handOverTables(udpFlows(11, 13, 1));
  grouper.mergeHandedOver();
  EXPECT_EQ(grouper.takeNoRoomPackets(), 2u);
  grouper.flowsSent(5);
  EXPECT_FALSE(grouper.flowBudgetReachedWhileSending());
  grouper.handOverTables(udpFlows(14, 15, 1));
  grouper.mergeHandedOver();
  EXPECT_EQ(grouper.takeNoRoomPackets(), 0u);
  EXPECT_EQ(grouper.heldFlows(), 3u);
  EXPECT_TRUE(grouper.flowBudgetReachedWhileSending());
  grouper.cycleSent();
}

// Beside a cycle still being sent, a replay's analysers stop filling their tables once the held,
// filling and sending flows reach the budget; a live run's go on until the held and filling ones
// do, since it cannot hold the link back.
TEST(HandOverFlowBudget, AReplayStopsFillingBesideACycleStillBeingSent) {
  struct Case {
    std::int64_t filling;
    HashMapGrouperSender::AtFlowBudget policy;
    bool stops;
  };
  const Case cases[] = {
      {0, HashMapGrouperSender::AtFlowBudget::HoldBack, false},
      {1, HashMapGrouperSender::AtFlowBudget::HoldBack, true},
      {3, HashMapGrouperSender::AtFlowBudget::RefuseAtTwice, false},
      {4, HashMapGrouperSender::AtFlowBudget::RefuseAtTwice, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filling);
    HashMapGrouperSender grouper;
    grouper.setFlowBudget(5, c.policy);
    grouper.handOverTables(udpFlows(1, 3, 1));
    grouper.mergeHandedOver();
    const MergedFlowTables taken = grouper.takeMergedTables();  // three being sent
    grouper.rearmFlowBudget();
    grouper.handOverTables(udpFlows(4, 4, 1));  // one held
    grouper.addFillingFlows(c.filling);
    EXPECT_EQ(grouper.flowBudgetReachedWhileFilling(), c.stops);
    grouper.addFillingFlows(-c.filling);
    grouper.cycleSent();
  }
}

// At the budget a replay's analyser waits before it takes its next batch, holding none, while
// another analyser holds one: the other's batch ending, or room given back by the cycle being
// sent, lets it go. A live run's analysers never wait there.
TEST(HandOverFlowBudget, AReplayAtTheBudgetWaitsForRoomBeforeItTakesABatch) {
  enum class LetGo : std::uint8_t { OtherBatchEnds, CycleSent };
  for (const LetGo letGo : {LetGo::OtherBatchEnds, LetGo::CycleSent}) {
    SCOPED_TRACE(static_cast<int>(letGo));
    HashMapGrouperSender grouper;
    grouper.setFlowBudget(10, HashMapGrouperSender::AtFlowBudget::HoldBack);
    const auto never = [] { return false; };
    grouper.waitForRoomForABatch(4, never);  // the first analyser: nobody else holds a batch
    grouper.handOverTables(udpFlows(1, 7, 1));
    grouper.mergeHandedOver();
    MergedFlowTables taken;
    if (letGo == LetGo::CycleSent) {
      taken = grouper.takeMergedTables();  // seven being sent
      grouper.rearmFlowBudget();
    }

    // Seven held or sent: no room for a batch of 4 beside the first analyser's.
    std::atomic<bool> waiting{false};
    std::atomic<bool> passed{false};
    std::thread second([&] {
      grouper.waitForRoomForABatch(4, [&] {
        waiting = true;  // asked only once the wait found no room
        return false;
      });
      passed = true;
      grouper.batchLetGo();
    });
    while (!waiting && !passed) std::this_thread::yield();
    EXPECT_FALSE(passed);
    if (letGo == LetGo::OtherBatchEnds) {
      grouper.batchLetGo();
      second.join();
    } else {
      grouper.flowsSent(7);
      second.join();
      grouper.batchLetGo();
    }
    EXPECT_TRUE(passed);
  }

  HashMapGrouperSender live;
  live.setFlowBudget(10, HashMapGrouperSender::AtFlowBudget::RefuseAtTwice);
  live.handOverTables(udpFlows(1, 12, 1));
  live.mergeHandedOver();
  for (int analyser = 0; analyser < 2; ++analyser) {
    live.waitForRoomForABatch(4, [] {
      ADD_FAILURE() << "a live run waited at the budget";
      return true;
    });
  }
}

}  // namespace
}  // namespace qvt
