// Sending the export packets of the sender thread: queued by the builders, sent in order at the
// pacer's pace, each counted in the sequence number only when it left.
#pragma once

#include <cstddef>
#include <cstdint>

#include "export/export_stage.hpp"

namespace qvt {

// The second an export header is stamped with. The standard layout's records carry milliseconds,
// so its header is the next whole second: a record of a packet in the second of the export lies
// before it, not capped at it. The specified layout's is the current second, as ever.
inline std::int64_t exportHeaderSeconds(const RunContext& run) {
  return run.settings.standardFields() ? run.clock.wallSecondsRoundedUp() : run.clock.wallSeconds();
}

// Queues the packet of `bytes` bytes written into exporter.queue.next(), which carries
// `records` data records; sends the queue when it is full.
// `optionsRecords` options data records besides, which IPFIX sequence numbers count too.
void queueExportPacket(RunContext& run, ExportStage& exporter, std::size_t bytes, std::uint32_t records,
                       const ExportPacketReport& report, std::uint32_t optionsRecords = 0);

// Sends every queued packet to every collector. Each carries that collector's sequence number as
// its turn comes: the number advances only for a packet that left in full, so a collector sees a
// gap exactly where a packet was lost on the way. A packet that left after the platform reported the collector's
// refusal counts as failed, since the collector is most likely still refusing; should it be listening again, it gets
// the packet all the same. Each failed packet is logged with its report's message, and the records of each packet sent
// are added to flowSent, once for every collector that got it. The run's totals count both, for each collector and in
// all.
void flushExportPackets(RunContext& run, ExportStage& exporter);

// The same for the packets of `queue`, which stays as it is: on the sender's thread or on the
// thread that sends for it, never on both at once.
void sendExportPackets(RunContext& run, ExportStage& exporter, DatagramQueue& queue);

}  // namespace qvt
