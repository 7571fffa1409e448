// Sending one export packet of the sender thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "export/export_stage.hpp"

namespace qvt {

// The packet must carry exporter.sequenceNumber in its header. The number advances only for a
// packet that left in full, so a collector sees a gap exactly where a packet was lost on the way.
// True only for a packet sent without a report of refusal: a packet that left after the platform
// reported the collector's refusal counts as failed, since the collector is most likely still
// refusing; should it be listening again, it gets the packet all the same.
inline bool sendExportPacket(ExportStage& exporter, const std::uint8_t* data, std::size_t size) {
  const SendResult result = exporter.socket.send(data, size);
  if (leftTheHost(result.outcome)) ++exporter.sequenceNumber;  // wraps at 2^32
  if (result.outcome == SendOutcome::Sent) {
    ++exporter.totals.datagramsSent;
    return true;
  }
  ++exporter.totals.datagramsFailed;
  ++exporter.failedSends;
  exporter.lastFailedSend = result;
  return false;
}

}  // namespace qvt
