// The data records of one NetFlow v9 data packet as this exporter writes them: the template's
// thirteen fields in order (the standard layout has counts of 8 bytes and adds ICMP type and
// direction), after the 20-byte header and the 4-byte flowset header. Shared by the unit tests
// and the fuzz targets, so it needs nothing but the standard library.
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
  std::uint32_t inputSnmp = 0;
  std::uint32_t outputSnmp = 0;
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint32_t firstSwitched = 0;
  std::uint32_t lastSwitched = 0;
  std::uint8_t tcpFlags = 0;
  std::uint8_t tos = 0;
  std::uint8_t protocol = 0;
  bool standard = false;  // the standard layout's fields below were read
  std::uint16_t icmpType = 0;
  std::uint8_t direction = 0;
};

using TemplateFields = std::vector<std::array<std::uint16_t, 2>>;

// The template's (field type, length) pairs in record order, written out here on their own so
// that a fault in the exporter's table shows against them.
inline TemplateFields templateFields(bool v6) {
  const std::uint16_t address = v6 ? 16 : 4;
  return {{v6 ? std::uint16_t{27} : std::uint16_t{8}, address},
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
          {4, 1}};
}

// The standard layout's: interfaces of 4 bytes, IN_BYTES and IN_PKTS of 8, ICMP type and direction.
inline TemplateFields standardTemplateFields(bool v6) {
  const std::uint16_t address = v6 ? 16 : 4;
  return {{v6 ? std::uint16_t{27} : std::uint16_t{8}, address},
          {v6 ? std::uint16_t{28} : std::uint16_t{12}, address},
          {10, 4},
          {14, 4},
          {7, 2},
          {11, 2},
          {1, 8},
          {2, 8},
          {22, 4},
          {21, 4},
          {6, 1},
          {5, 1},
          {4, 1},
          {32, 2},
          {61, 1}};
}

inline TemplateFields fieldsOfTemplate(bool v6, bool standard) {
  return standard ? standardTemplateFields(v6) : templateFields(v6);
}

inline std::size_t dataRecordSize(bool v6, bool standard = false) {
  std::size_t size = 0;
  for (const auto& field : fieldsOfTemplate(v6, standard)) size += field[1];
  return size;
}

// Appends as many records as the header's Count says, or fewer where the packet's bytes end;
// the family and layout are the flowset ID's. Returns how many it appended.
inline std::size_t appendDataRecords(const std::vector<std::uint8_t>& packet, std::vector<ExportedRecord>& out) {
  if (packet.size() < 24) return 0;
  const auto unsignedAt = [&](std::size_t at, std::size_t length) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) value = value << 8 | packet[at + i];
    return value;
  };
  const auto templateId = static_cast<std::uint16_t>(unsignedAt(20, 2));
  const bool v6 = templateId == kIpv6TemplateId || templateId == kStandardIpv6TemplateId;
  const bool standard = templateId == kStandardIpv4TemplateId || templateId == kStandardIpv6TemplateId;
  const TemplateFields fields = fieldsOfTemplate(v6, standard);
  const std::size_t recordSize = dataRecordSize(v6, standard);
  const std::size_t count = unsignedAt(2, 2);
  std::size_t appended = 0;
  for (std::size_t at = 24; appended < count && at + recordSize <= packet.size(); at += recordSize, ++appended) {
    ExportedRecord& record = out.emplace_back();
    record.v6 = v6;
    record.standard = standard;
    std::size_t field = at;
    for (const auto& [type, length] : fields) {
      const auto bytes = packet.begin() + static_cast<std::ptrdiff_t>(field);
      const std::uint64_t value = length <= 8 ? unsignedAt(field, length) : 0;
      switch (type) {
        case 8:
        case 27:
          record.srcAddr.assign(bytes, bytes + length);
          break;
        case 12:
        case 28:
          record.dstAddr.assign(bytes, bytes + length);
          break;
        case 10:
          record.inputSnmp = static_cast<std::uint32_t>(value);
          break;
        case 14:
          record.outputSnmp = static_cast<std::uint32_t>(value);
          break;
        case 7:
          record.srcPort = static_cast<std::uint16_t>(value);
          break;
        case 11:
          record.dstPort = static_cast<std::uint16_t>(value);
          break;
        case 1:
        case 23:
          record.bytes = value;
          break;
        case 2:
        case 24:
          record.packets = value;
          break;
        case 22:
          record.firstSwitched = static_cast<std::uint32_t>(value);
          break;
        case 21:
          record.lastSwitched = static_cast<std::uint32_t>(value);
          break;
        case 6:
          record.tcpFlags = static_cast<std::uint8_t>(value);
          break;
        case 5:
          record.tos = static_cast<std::uint8_t>(value);
          break;
        case 4:
          record.protocol = static_cast<std::uint8_t>(value);
          break;
        case 32:
          record.icmpType = static_cast<std::uint16_t>(value);
          break;
        case 61:
          record.direction = static_cast<std::uint8_t>(value);
          break;
        default:
          break;
      }
      field += length;
    }
  }
  return appended;
}

}  // namespace qvt::test
