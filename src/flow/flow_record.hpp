// The counters kept for one flow in one table.
#pragma once

#include <array>
#include <cstdint>

namespace qvt {

// A capture time stamp as the capture header gives it.
struct PacketTime {
  std::int32_t sec = 0;
  std::int32_t usec = 0;

  // Capture files and the capture library count seconds as an unsigned 32-bit number, so times
  // from 2038 on have the top bit set: order them as unsigned, seconds first.
  friend bool operator<(const PacketTime& a, const PacketTime& b) {
    const auto aSec = static_cast<std::uint32_t>(a.sec);
    const auto bSec = static_cast<std::uint32_t>(b.sec);
    if (aSec != bSec) return aSec < bSec;
    return static_cast<std::uint32_t>(a.usec) < static_cast<std::uint32_t>(b.usec);
  }
  friend bool operator==(const PacketTime&, const PacketTime&) = default;
};

// What a flow's packets add up to. Addresses, ports and protocol are the flow's key and live there
// only: the key is the packet's own tuple, never turned round, so a record never needs a copy of
// it. tos is that of the flow's earliest packet. The counts are 64 bits: a cycle of one flow at
// line rate passes 2^32 bytes, and a count that wrapped would under-count it at every collector.
struct UdpFlowRecord {
  std::uint64_t bytes = 0;  // wire bytes, or IP bytes where the layout counts those
  std::uint64_t packets = 0;
  PacketTime firstSeen;  // the earliest packet time of the flow
  PacketTime lastSeen;   // the latest
  std::uint8_t tos = 0;  // IPv4 type of service, IPv6 traffic class, of the earliest packet
};

// The flags take a byte of the padding after tos: a TCP record is no larger than a UDP one.
struct TcpFlowRecord : UdpFlowRecord {
  std::uint8_t tcpFlags = 0;  // OR of the flag byte of every packet of the flow
};
static_assert(sizeof(UdpFlowRecord) == 40 && sizeof(TcpFlowRecord) == 40);

// A packet of `time` and `tos`, or a record's first packet, meets the record: the earlier becomes
// its first packet. Of two in the same microsecond the lower type of service is taken, so that a
// record never depends on how its packets were shared among batches and analysers, nor on the
// order in which their tables were merged: the same capture gives the same records.
inline void takeEarlierFirstPacket(UdpFlowRecord& record, const PacketTime& time, std::uint8_t tos) {
  if (time < record.firstSeen || (time == record.firstSeen && tos < record.tos)) {
    record.firstSeen = time;
    record.tos = tos;
  }
}

}  // namespace qvt
