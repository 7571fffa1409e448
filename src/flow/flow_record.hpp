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
// it. tos is that of the flow's earliest packet. The byte count is 64 bits: a cycle of one flow at
// line rate passes 2^32 bytes, and a count that wrapped would under-count it at every collector.
// The packet count is 48 bits, and shares its word with tos and the TCP flags: a flow would need
// 2.8 * 10^14 packets in one cycle to pass it (a day at a billion packets a second, where a cycle
// is at most an hour; a capture file of petabytes), and a record of 32 bytes makes a held flow a
// fifth smaller.
inline constexpr std::uint64_t kLargestPacketCount = (std::uint64_t{1} << 48) - 1;

struct UdpFlowRecord {
  PacketTime firstSeen;     // the earliest packet time of the flow
  PacketTime lastSeen;      // the latest
  std::uint64_t bytes = 0;  // wire bytes, or IP bytes where the layout counts those
  std::uint64_t packets : 48 = 0;
  std::uint64_t tos : 8 = 0;       // IPv4 type of service, IPv6 traffic class, of the earliest packet
  std::uint64_t tcpFlags : 8 = 0;  // TcpFlowRecord only: 0 in the other kinds' records
};

// The TCP kinds' records: the flags are the OR of the flag byte of every packet of the flow.
struct TcpFlowRecord : UdpFlowRecord {};
static_assert(sizeof(UdpFlowRecord) == 32 && sizeof(TcpFlowRecord) == 32);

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
