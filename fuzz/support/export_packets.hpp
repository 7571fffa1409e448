// Reading back the NetFlow v9 datagrams that the packet builders sent, with every structural rule
// of the export checked on the way: header constants, sequence numbers, flowset lengths, padding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvt::fuzz {

// One data record as it stands in a packet; the addresses are 4 or 16 bytes (the rest zero).
struct ExportedRecord {
  bool v6 = false;
  std::array<std::uint8_t, 16> srcAddr{};
  std::array<std::uint8_t, 16> dstAddr{};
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
};

struct ExportedPackets {
  std::size_t templates = 0;
  std::size_t dataPackets = 0;
  std::vector<ExportedRecord> records;
};

// Checks every datagram in order (the n-th delivered one carries sequence number n) and collects
// its records. `runStartTime` is the time base of the run that sent them.
ExportedPackets readExportPackets(const std::vector<std::vector<std::uint8_t>>& datagrams, std::int64_t runStartTime);

}  // namespace qvt::fuzz
