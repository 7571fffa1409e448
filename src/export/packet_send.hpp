// Sending one export packet of the sender thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "export/export_stage.hpp"

namespace qvt {

// The packet must carry exporter.sequenceNumber in its header. The number advances only for a
// packet that left in full, so a collector sees a gap exactly where a packet was lost on the way.
inline bool sendExportPacket(ExportStage& exporter, const std::uint8_t* data, std::size_t size) {
  if (!exporter.socket.send(data, size)) return false;
  ++exporter.sequenceNumber;  // wraps at 2^32
  return true;
}

}  // namespace qvt
