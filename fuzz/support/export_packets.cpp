/*
 * Parses captured export datagrams in delivery order and checks their layout as it goes. Each
 * packet passes the common header checks first, then its flowset ID sends it to the template check
 * or to the data reader, which appends to one shared record list. A failed check aborts the
 * process, so a returned result means that they all held.
 */
#include "support/export_packets.hpp"

#include "support/big_endian.hpp"
#include "support/fuzz_check.hpp"

namespace qvt::fuzz {
namespace {

constexpr std::size_t kHeaderSize = 20;
using test::kIpv4TemplateId;
using test::kIpv6TemplateId;

// The template flowset of one family: ID, field count and the 13 (type, length) pairs.
void checkTemplate(const std::vector<std::uint8_t>& packet) {
  // 20 header bytes, 4 for the flowset header, 4 for the template header and 13 pairs of 4 make
  // 80; without the first 20, the flowset length is 60. This check also keeps the reads below in
  // bounds.
  QVT_FUZZ_CHECK(packet.size() == 80);
  QVT_FUZZ_CHECK(be16(&packet[2]) == 1);
  QVT_FUZZ_CHECK(be16(&packet[22]) == 60);
  const std::uint16_t id = be16(&packet[24]);
  QVT_FUZZ_CHECK(id == kIpv4TemplateId || id == kIpv6TemplateId);
  QVT_FUZZ_CHECK(be16(&packet[26]) == 13);
  const bool v6 = id == kIpv6TemplateId;
  const auto fields = test::templateFields(v6);
  for (std::size_t i = 0; i < 13; ++i) {
    QVT_FUZZ_CHECK(be16(&packet[28 + 4 * i]) == fields[i][0]);
    QVT_FUZZ_CHECK(be16(&packet[30 + 4 * i]) == fields[i][1]);
  }
}

void readDataPacket(const std::vector<std::uint8_t>& packet, std::vector<ExportedRecord>& records) {
  const bool v6 = be16(&packet[20]) == kIpv6TemplateId;
  const std::size_t recordSize = test::dataRecordSize(v6);
  const std::size_t count = be16(&packet[2]);
  QVT_FUZZ_CHECK(count >= 1 && count <= 20);
  // No zero records: the flowset ends after the last flow, padded to a multiple of 4.
  const std::size_t flowSetLength = be16(&packet[22]);
  // Rounds up to a multiple of 4: with 45 bytes of records, (4 + 45 + 3) / 4 * 4 gives 52, leaving
  // 3 bytes of padding.
  QVT_FUZZ_CHECK(flowSetLength == (4 + count * recordSize + 3) / 4 * 4);
  QVT_FUZZ_CHECK(packet.size() == kHeaderSize + flowSetLength);
  for (std::size_t at = 24 + count * recordSize; at < packet.size(); ++at) QVT_FUZZ_CHECK(packet[at] == 0);
  // The list already holds the records of earlier packets, so only those appended from here on are
  // checked.
  const std::size_t first = records.size();
  QVT_FUZZ_CHECK(test::appendDataRecords(packet, records) == count);
  for (std::size_t i = first; i < records.size(); ++i) {
    QVT_FUZZ_CHECK(records[i].inputSnmp == 6566 && records[i].outputSnmp == 0);
  }
}

}  // namespace

ExportedPackets readExportPackets(const std::vector<std::vector<std::uint8_t>>& datagrams, std::int64_t runStartTime) {
  ExportedPackets out;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const std::vector<std::uint8_t>& packet = datagrams[i];
    // Covers the 20-byte header and the flowset's ID and length, which are read before the packet
    // kind is known.
    QVT_FUZZ_CHECK(packet.size() >= 24);
    QVT_FUZZ_CHECK(be16(&packet[0]) == 9);
    const std::uint32_t sysUpTime = be32(&packet[4]);
    const std::uint32_t unixSecs = be32(&packet[8]);
    // Milliseconds since the run start, modulo 2^32: a start of 1000 and a packet time of 1060
    // give 60000.
    QVT_FUZZ_CHECK(sysUpTime == (unixSecs - static_cast<std::uint32_t>(runStartTime)) * 1000u);
    // One counter for the exporter, advanced by every packet that left: no gap, no repeat.
    QVT_FUZZ_CHECK(be32(&packet[12]) == static_cast<std::uint32_t>(i));
    QVT_FUZZ_CHECK(be32(&packet[16]) == 300);
    const std::uint16_t flowSetId = be16(&packet[20]);
    if (flowSetId == 0) {
      checkTemplate(packet);
      ++out.templates;
    } else {
      QVT_FUZZ_CHECK(flowSetId == kIpv4TemplateId || flowSetId == kIpv6TemplateId);
      readDataPacket(packet, out.records);
      ++out.dataPackets;
    }
  }
  return out;
}

}  // namespace qvt::fuzz
