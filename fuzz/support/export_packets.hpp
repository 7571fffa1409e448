// Reading back the NetFlow v9 datagrams that the packet builders sent, with every structural rule
// of the export checked on the way: header constants, sequence numbers, flowset lengths, padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/netflow_records.hpp"

namespace qvt::fuzz {

using test::ExportedRecord;

struct ExportedPackets {
  std::size_t templates = 0;
  std::size_t dataPackets = 0;
  std::vector<ExportedRecord> records;
};

// Checks every datagram in order (the n-th delivered one carries sequence number n) and collects
// its records. `runStartTime` is the time base of the run that sent them.
ExportedPackets readExportPackets(const std::vector<std::vector<std::uint8_t>>& datagrams, std::int64_t runStartTime);

}  // namespace qvt::fuzz
