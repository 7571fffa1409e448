#include "export/packet_send.hpp"

namespace qvt {
namespace {

constexpr std::size_t kSequenceOffset = 12;

void stampSequence(std::uint8_t* packet, std::uint32_t sequence) {
  packet[kSequenceOffset] = static_cast<std::uint8_t>(sequence >> 24);
  packet[kSequenceOffset + 1] = static_cast<std::uint8_t>(sequence >> 16);
  packet[kSequenceOffset + 2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[kSequenceOffset + 3] = static_cast<std::uint8_t>(sequence);
}

// Packets [from, to) of the queue: how many left in full, or 0 with the first one's fate.
std::size_t sendRun(ExportStage& exporter, std::size_t from, std::size_t to, SendResult& stopped) {
  DatagramQueue& queue = exporter.queue;
  std::uint32_t sequence = exporter.sequenceNumber;
  for (std::size_t i = from; i < to; ++i) stampSequence(queue.bytes(i), sequence++);  // wraps at 2^32
  if (exporter.sendMode == SendMode::Batched) return exporter.socket.sendMany(queue.views() + from, to - from, stopped);
  stopped = exporter.socket.send(queue.views()[from].data, queue.views()[from].size);
  return stopped.outcome == SendOutcome::Sent ? 1 : 0;
}

}  // namespace

void queueExportPacket(RunContext& run, ExportStage& exporter, std::size_t bytes, std::uint32_t records,
                       const ExportPacketReport& report) {
  exporter.queue.push(bytes, records, report);
  if (exporter.queue.full()) flushExportPackets(run, exporter);
}

void flushExportPackets(RunContext& run, ExportStage& exporter) {
  DatagramQueue& queue = exporter.queue;
  std::size_t at = 0;
  while (at < queue.size()) {
    const std::size_t end = at + exporter.pacer.admit(queue.size() - at);
    while (at < end) {
      SendResult stopped;
      const std::size_t left = sendRun(exporter, at, end, stopped);
      run.ledger.exported.datagramsSent += left;
      for (std::size_t i = at; i < at + left; ++i) {
        ++exporter.sequenceNumber;
        // Relaxed: a plain count; the statistics step reads it under the stats lock on this thread.
        run.ledger.flowSent.fetch_add(queue.records(i), std::memory_order_relaxed);
      }
      at += left;
      if (left > 0) continue;
      if (leftTheHost(stopped.outcome)) ++exporter.sequenceNumber;
      ++run.ledger.exported.datagramsFailed;
      ++exporter.failedSends;
      exporter.lastFailedSend = stopped;
      if (exporter.failedSends <= ExportStage::kFailedSendsWithARecord) {
        QVT_LOG(run.logger, LogLevel::Error, "SENDER", queue.report(at).function, queue.report(at).failureMessage);
      }
      ++at;
    }
  }
  queue.clear();
}

}  // namespace qvt
