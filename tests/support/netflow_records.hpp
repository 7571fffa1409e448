// The data records of one NetFlow v9 data packet as this exporter writes them: the template's
// thirteen fields in order (the standard layout adds ICMP type and direction), after the 20-byte
// header and the 4-byte flowset header. Shared by the
// unit tests and the fuzz targets, so it needs nothing but the standard library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvt::test {

inline constexpr std::uint16_t kIpv4TemplateId = 257;
inline constexpr std::uint16_t kIpv6TemplateId = 259;
inline constexpr std::uint16_t kStandardIpv4TemplateId = 260;
inline constexpr std::uint16_t kStandardIpv6TemplateId = 261;

struct ExportedRecord {
  bool v6 = false;
  std::vector<std::uint8_t> srcAddr;  // 4 or 16 bytes, as on the wire
  std::vector<std::uint8_t> dstAddr;
  std::uint16_t inputSnmp = 0;
  std::uint16_t outputSnmp = 0;
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint32_t bytes = 0;
  std::uint32_t packets = 0;
  std::uint32_t firstSwitched = 0;
  std::uint32_t lastSwitched = 0;
  std::uint8_t tcpFlags = 0;
  std::uint8_t tos = 0;
  std::uint8_t protocol = 0;
  bool standard = false;  // the standard layout's fields below were read
  std::uint16_t icmpType = 0;
  std::uint8_t direction = 0;
};

// The template's (field type, length) pairs in record order, written out here on their own so
// that a fault in the exporter's table shows against them.
inline constexpr std::array<std::array<std::uint16_t, 2>, 13> templateFields(bool v6) {
  const std::uint16_t address = v6 ? 16 : 4;
  return {{{v6 ? std::uint16_t{27} : std::uint16_t{8}, address},
           {v6 ? std::uint16_t{28} : std::uint16_t{12}, address},
           {10, 2},
           {14, 2},
           {7, 2},
           {11, 2},
           {23, 4},
           {24, 4},
           {22, 4},
           {21, 4},
           {6, 1},
           {5, 1},
           {4, 1}}};
}

inline constexpr std::size_t dataRecordSize(bool v6, bool standard = false) {
  return 2 * (v6 ? 16u : 4u) + 27u + (standard ? 3u : 0u);
}

// Appends as many records as the header's Count says, or fewer where the packet's bytes end;
// the family is the flowset ID's. Returns how many it appended.
inline std::size_t appendDataRecords(const std::vector<std::uint8_t>& packet, std::vector<ExportedRecord>& out) {
  if (packet.size() < 24) return 0;
  const auto u8 = [&](std::size_t at) { return packet[at]; };
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(packet[at] << 8 | packet[at + 1]); };
  const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at)) << 16 | u16(at + 2); };
  const std::uint16_t templateId = u16(20);
  const bool v6 = templateId == kIpv6TemplateId || templateId == kStandardIpv6TemplateId;
  const bool standard = templateId == kStandardIpv4TemplateId || templateId == kStandardIpv6TemplateId;
  const std::size_t recordSize = dataRecordSize(v6, standard);
  const std::size_t addressSize = v6 ? 16 : 4;
  const std::size_t count = u16(2);
  std::size_t appended = 0;
  for (std::size_t at = 24; appended < count && at + recordSize <= packet.size(); at += recordSize, ++appended) {
    const auto address = packet.begin() + static_cast<std::ptrdiff_t>(at);
    const std::size_t tail = at + 2 * addressSize;
    ExportedRecord& record = out.emplace_back();
    record.v6 = v6;
    record.srcAddr.assign(address, address + static_cast<std::ptrdiff_t>(addressSize));
    record.dstAddr.assign(address + static_cast<std::ptrdiff_t>(addressSize),
                          address + static_cast<std::ptrdiff_t>(2 * addressSize));
    record.inputSnmp = u16(tail);
    record.outputSnmp = u16(tail + 2);
    record.srcPort = u16(tail + 4);
    record.dstPort = u16(tail + 6);
    record.bytes = u32(tail + 8);
    record.packets = u32(tail + 12);
    record.firstSwitched = u32(tail + 16);
    record.lastSwitched = u32(tail + 20);
    record.tcpFlags = u8(tail + 24);
    record.tos = u8(tail + 25);
    record.protocol = u8(tail + 26);
    record.standard = standard;
    if (standard) {
      record.icmpType = u16(tail + 27);
      record.direction = u8(tail + 29);
    }
  }
  return appended;
}

}  // namespace qvt::test
