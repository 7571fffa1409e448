// Merging two records of one flow.
#include "flow/flow_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace qvt {
namespace {

// One merge: the times of the record that stays, those of the record merged into it, and the span
// expected afterwards. The aggregate rows in mergeCases() depend on this field order.
struct MergeCase {
  std::string name;
  PacketTime keptFirst, keptLast, incomingFirst, incomingLast;
  PacketTime wantFirst, wantLast;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MergeCase.
void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

// Takes unsigned seconds so that cases can name times past 0x7FFFFFFF; the record's signed field
// holds them as negative numbers, 0x80000000 as -2147483648.
PacketTime at(std::uint32_t sec, std::int32_t usec) { return {static_cast<std::int32_t>(sec), usec}; }

class MergeTimes : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTimes, KeepsTheEarlierFirstAndTheLaterLast) {
  const MergeCase& c = GetParam();
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    TcpFlowRecord kept;
    kept.firstSeen = c.keptFirst;
    kept.lastSeen = c.keptLast;
    TcpFlowRecord incoming;
    incoming.firstSeen = c.incomingFirst;
    incoming.lastSeen = c.incomingLast;
    if (tcp) {
      mergeFlowRecord(kept, incoming);
    } else {
      // The casts pick the merge for UDP records. They are references to the same objects, so the
      // result can be read from `kept` in both passes.
      mergeFlowRecord(static_cast<UdpFlowRecord&>(kept), static_cast<const UdpFlowRecord&>(incoming));
    }
    EXPECT_EQ(kept.firstSeen, c.wantFirst);
    EXPECT_EQ(kept.lastSeen, c.wantLast);
  }
}

std::vector<MergeCase> mergeCases() {
  return {
      {"IncomingLater", at(10, 0), at(20, 0), at(30, 0), at(40, 0), at(10, 0), at(40, 0)},
      // Tables arrive in the order analysers finish, not in time order.
      {"IncomingEarlier", at(30, 0), at(40, 0), at(10, 0), at(20, 0), at(10, 0), at(40, 0)},
      {"IncomingInside", at(10, 0), at(40, 0), at(20, 0), at(30, 0), at(10, 0), at(40, 0)},
      {"SameSecondMicrosecondsDecide", at(10, 500), at(10, 600), at(10, 400), at(10, 700), at(10, 400), at(10, 700)},
      {"SecondsBeforeMicroseconds", at(10, 999999), at(11, 0), at(11, 1), at(11, 2), at(10, 999999), at(11, 2)},
      // Seconds past 2^31 (from 2038 on) are later, not negative.
      {"SecondsPastTopBit", at(0x7FFFFFFFu, 0), at(0x80000000u, 5), at(0x80000001u, 0), at(0xFFFFFFF0u, 0),
       at(0x7FFFFFFFu, 0), at(0xFFFFFFF0u, 0)},
      {"EqualTimes", at(7, 7), at(7, 7), at(7, 7), at(7, 7), at(7, 7), at(7, 7)},
  };
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(FlowMerge, MergeTimes, ::testing::ValuesIn(mergeCases()),
                         [](const ::testing::TestParamInfo<MergeCase>& c) { return c.param.name; });

TEST(FlowMerge, SumsCountsPast32BitsAndOrsFlags) {
  TcpFlowRecord kept;
  kept.bytes = 0xFFFFFF00u;
  kept.packets = 0xFFFFFFFFu;
  kept.tcpFlags = 0x02;
  kept.tos = 4;
  TcpFlowRecord incoming;
  incoming.bytes = 0x200u;
  incoming.packets = 2;
  incoming.tcpFlags = 0x11;
  incoming.tos = 8;
  mergeFlowRecord(kept, incoming);
  // 0xFFFFFF00 + 0x200 = 0x100000100 and 0xFFFFFFFF + 2 = 0x100000001, both beyond 32 bits; the
  // flags give 0x02 | 0x11 = 0x13.
  EXPECT_EQ(kept.bytes, 0x100000100u);
  EXPECT_EQ(kept.packets, 0x100000001u);
  EXPECT_EQ(kept.tcpFlags, 0x13);
  // Of two first packets in the same microsecond, the lower type of service.
  EXPECT_EQ(kept.tos, 4);
}

// The type of service is that of the earlier first packet, whichever table comes first.
TEST(FlowMerge, TakesTheTypeOfServiceOfTheEarlierFirstPacket) {
  UdpFlowRecord early;
  early.firstSeen = {10, 5};
  early.tos = 0x20;
  // The later record has the lower value, so 0x20 can win only if time is compared first.
  UdpFlowRecord late;
  late.firstSeen = {10, 6};
  late.tos = 0x08;
  // Same time as `early` but value 0x08, which leaves the lower value to decide.
  UdpFlowRecord tie = late;
  tie.firstSeen = early.firstSeen;
  // Each pair is merged in both orders, since the result must not depend on which record was there
  // first.
  for (const auto& [first, second, tos] : {std::tuple{early, late, 0x20}, std::tuple{late, early, 0x20},
                                           std::tuple{early, tie, 0x08}, std::tuple{tie, early, 0x08}}) {
    UdpFlowRecord kept = first;
    mergeFlowRecord(kept, second);
    EXPECT_EQ(kept.tos, tos);
    EXPECT_EQ(kept.firstSeen, early.firstSeen);
  }
}

TEST(FlowMerge, SumsUdpRecords) {
  UdpFlowRecord kept;
  kept.bytes = 100;
  kept.packets = 1;
  UdpFlowRecord incoming;
  incoming.bytes = 50;
  incoming.packets = 3;
  mergeFlowRecord(kept, incoming);
  EXPECT_EQ(kept.bytes, 150u);
  EXPECT_EQ(kept.packets, 4u);
}

}  // namespace
}  // namespace qvt
