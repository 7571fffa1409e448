// The NetFlow v9 wire format of this exporter: the header, flowset sizes and fixed values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "export/byte_writer.hpp"

namespace qvt::netflow {

enum class AddressFamily { IPv4, IPv6 };

inline constexpr std::uint16_t kVersion = 9;
inline constexpr std::uint16_t kExportInputInterface = 6566;
inline constexpr std::uint16_t kOutputInterface = 0;
inline constexpr std::uint16_t kTemplateFlowSetId = 0;
inline constexpr std::uint16_t kOptionsTemplateFlowSetId = 1;
inline constexpr std::uint16_t kIpv4TemplateId = 257;
inline constexpr std::uint16_t kIpv6TemplateId = 259;
inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolIcmpV6 = 58;

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kFlowSetHeaderSize = 4;
inline constexpr std::size_t kRecordsPerPacket = 20;
inline constexpr std::size_t kIpv4RecordSize = 35;
inline constexpr std::size_t kIpv6RecordSize = 59;

struct FieldSpecifier {
  std::uint16_t type;
  std::uint16_t length;
};

// A template flowset of `fields` field specifiers, its 4-byte header and template header included.
constexpr std::size_t templateFlowSetLength(std::size_t fields) { return kFlowSetHeaderSize + 4 + 4 * fields; }
static_assert(kHeaderSize + templateFlowSetLength(13) == 80);

// A data flowset of `records` records, padded with zero bytes to a multiple of 4.
constexpr std::size_t dataFlowSetLength(std::size_t recordSize, std::size_t records) {
  return (kFlowSetHeaderSize + records * recordSize + 3) / 4 * 4;
}

// No export packet is larger: 1 280 bytes pass every IPv6 path and fit an Ethernet frame whole.
inline constexpr std::size_t kLargestExportPacket = 1280;

// Records of `recordSize` bytes in one data packet: 20, or as many as the largest packet holds.
constexpr std::size_t recordsPerPacket(std::size_t recordSize) {
  if (recordSize == 0) return kRecordsPerPacket;
  const std::size_t fit = (kLargestExportPacket - kHeaderSize - kFlowSetHeaderSize) / recordSize;
  return fit < kRecordsPerPacket ? fit : kRecordsPerPacket;
}
constexpr std::size_t dataPacketCapacity(std::size_t recordSize) {
  return kHeaderSize + dataFlowSetLength(recordSize, recordsPerPacket(recordSize));
}
static_assert(dataPacketCapacity(kIpv4RecordSize) == 724);
static_assert(dataPacketCapacity(kIpv6RecordSize) == 1204);

// The times of one builder call: "now" is read once, every packet of the call carries it.
struct HeaderTimes {
  std::uint32_t sysUpTime = 0;
  std::uint32_t unixSecs = 0;
};

// Milliseconds since the run's time base, modulo 2^32 as the 32-bit fields wrap.
constexpr std::uint32_t millisecondsSince(std::int64_t runStartTime, std::int64_t seconds) {
  return (static_cast<std::uint32_t>(seconds) - static_cast<std::uint32_t>(runStartTime)) * 1000u;
}

// The second at which a record says a packet was seen: the packet's own, but never before the
// run's first second. A packet older than the time base (a clock stepped back, a capture that
// goes back) would otherwise wrap to 49.7 days ahead of the header, and the base second itself
// gives 0, which collectors read as no time at all.
constexpr std::int64_t exportedSecond(std::int64_t timeBase, std::int32_t packetSecond) {
  // Capture times count seconds as unsigned 32 bits.
  const std::int64_t second = static_cast<std::uint32_t>(packetSecond);
  return second > timeBase ? second : timeBase + 1;
}

// FIRST_SWITCHED and LAST_SWITCHED of the specified layout: whole seconds since the base, in ms.
constexpr std::uint32_t switchedMilliseconds(std::int64_t timeBase, std::int32_t packetSecond) {
  return millisecondsSince(timeBase, exportedSecond(timeBase, packetSecond));
}

// sysUpTime and UNIX Secs of one instant, `now`, in whole seconds: a collector that takes the
// header's wall time less its uptime gets the time base to the millisecond, and every record time
// measured from that base comes out as the packet's own.
constexpr HeaderTimes headerTimesAt(std::int64_t now, std::int64_t runStartTime) {
  return {millisecondsSince(runStartTime, now), static_cast<std::uint32_t>(now)};
}

// IPFIX (RFC 7011): the message header and the set IDs of templates and options templates. A
// message's sequence number counts the data records sent before it in the observation domain.
inline constexpr std::uint16_t kIpfixVersion = 10;
inline constexpr std::size_t kIpfixHeaderSize = 16;
inline constexpr std::size_t kIpfixSequenceOffset = 8;
inline constexpr std::uint16_t kIpfixTemplateSetId = 2;
inline constexpr std::uint16_t kIpfixOptionsTemplateSetId = 3;

// The header of a message of `length` bytes; the sequence number is stamped as it is sent.
inline void writeIpfixHeader(ByteWriter& out, std::size_t length, std::uint32_t exportTime,
                             std::uint32_t observationDomain) {
  out.u16(kIpfixVersion);
  out.u16(static_cast<std::uint16_t>(length));
  out.u32(exportTime);
  out.u32(0);
  out.u32(observationDomain);
}

inline void writePacketHeader(ByteWriter& out, std::uint16_t count, const HeaderTimes& times, std::uint32_t sequence,
                              std::uint32_t sourceId) {
  out.u16(kVersion);
  out.u16(count);
  out.u32(times.sysUpTime);
  out.u32(times.unixSecs);
  out.u32(sequence);
  out.u32(sourceId);
}

}  // namespace qvt::netflow
