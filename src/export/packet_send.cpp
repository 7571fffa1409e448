#include "export/packet_send.hpp"

#include <array>

#include "export/netflow_format.hpp"
#include "export/send_worker.hpp"

namespace qvt {
namespace {

// The header puts version and count (2 bytes each), then uptime and seconds (4 each) first: 2 + 2
// + 4 + 4 = 12.
constexpr std::size_t kSequenceOffset = 12;

// Where the sequence number sits and what it counts: NetFlow v9 counts export packets, IPFIX the
// data records sent before the message.
struct Sequencing {
  std::size_t offset;
  bool countsRecords;
  std::uint32_t step(const DatagramQueue& queue, std::size_t index) const {
    return countsRecords ? queue.dataRecords(index) : 1;
  }
};

Sequencing sequencingOf(const RunContext& run) {
  if (run.settings.exportFormat == ExportFormat::Ipfix) return {netflow::kIpfixSequenceOffset, true};
  return {kSequenceOffset, false};
}

void stampSequence(std::uint8_t* packet, std::size_t offset, std::uint32_t sequence) {
  packet[offset] = static_cast<std::uint8_t>(sequence >> 24);
  packet[offset + 1] = static_cast<std::uint8_t>(sequence >> 16);
  packet[offset + 2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[offset + 3] = static_cast<std::uint8_t>(sequence);
}

// Packets [from, to) of the queue to one collector, each with that collector's sequence number:
// how many left in full, or 0 with the first one's fate.
std::size_t sendRun(ExportStage& exporter, DatagramQueue& queue, ExportDestination& destination,
                    const Sequencing& sequencing, std::size_t from, std::size_t to, SendResult& stopped) {
  std::uint32_t sequence = destination.sequenceNumber;
  for (std::size_t i = from; i < to; ++i) {
    stampSequence(queue.bytes(i), sequencing.offset, sequence);
    sequence += sequencing.step(queue, i);  // wraps at 2^32
  }
  if (exporter.sendMode == SendMode::Batched) {
    return destination.socket.sendMany(queue.views() + from, to - from, stopped);
  }
  stopped = destination.socket.send(queue.views()[from].data, queue.views()[from].size);
  return stopped.outcome == SendOutcome::Sent ? 1 : 0;
}

// Packets [at, end) of the queue to one collector, as the pacer let them go.
void sendAdmitted(RunContext& run, ExportStage& exporter, DatagramQueue& queue, ExportDestination& destination,
                  std::size_t at, std::size_t end) {
  // A collector's share of the run's totals counts from its socket's opening on: before the
  // destinations are published, the start method's thread is still clearing them.
  const bool counted = exporter.destinationCount() > 0;
  const Sequencing sequencing = sequencingOf(run);
  while (at < end) {
    SendResult stopped;
    const std::size_t left = sendRun(exporter, queue, destination, sequencing, at, end, stopped);
    // The run's totals count every collector's packets.
    run.ledger.exported.datagramsSent += left;
    if (counted) destination.datagramsSent += left;
    for (std::size_t i = at; i < at + left; ++i) {
      destination.sequenceNumber += sequencing.step(queue, i);
      destination.recordsSent += queue.records(i);
      // Relaxed: a plain count; the statistics step reads it under the stats lock on this thread.
      run.ledger.flowSent.fetch_add(queue.records(i), std::memory_order_relaxed);
    }
    at += left;
    if (left > 0) continue;
    if (leftTheHost(stopped.outcome)) destination.sequenceNumber += sequencing.step(queue, at);
    ++run.ledger.exported.datagramsFailed;
    if (counted) ++destination.datagramsFailed;
    ++exporter.failedSends;
    ++destination.failedSends;
    exporter.lastFailedSend = stopped;
    destination.lastFailedSend = stopped;
    // Each collector's first failed packets of a cycle have a record of their own.
    if (destination.failedSends <= ExportStage::kFailedSendsWithARecord) {
      QVT_LOG(run.logger, LogLevel::Error, "SENDER", queue.report(at).function, queue.report(at).failureMessage);
    }
    ++at;
  }
}

}  // namespace

void queueExportPacket(RunContext& run, ExportStage& exporter, std::size_t bytes, std::uint32_t records,
                       const ExportPacketReport& report, std::uint32_t optionsRecords) {
  exporter.queue.push(bytes, records, report, records + optionsRecords);
  if (!exporter.queue.full()) return;
  if (exporter.sendWorker != nullptr) {
    exporter.sendWorker->handOver();
  } else {
    flushExportPackets(run, exporter);
  }
}

void flushExportPackets(RunContext& run, ExportStage& exporter) {
  // The packets handed to the sending thread were written first.
  if (exporter.sendWorker != nullptr) exporter.sendWorker->waitUntilSent();
  sendExportPackets(run, exporter, exporter.queue);
  exporter.queue.clear();
}

void sendExportPackets(RunContext& run, ExportStage& exporter, DatagramQueue& queue) {
  const std::size_t destinations = exporter.sendingDestinations();
  // Each collector goes through the queue at its own pacer's pace; they take turns, so that one
  // that is behind its schedule never holds the others back longer than a slice.
  std::array<std::size_t, kMaxCollectors> at{};
  for (bool pending = queue.size() > 0; pending;) {
    pending = false;
    for (std::size_t d = 0; d < destinations; ++d) {
      if (at[d] >= queue.size()) continue;
      ExportDestination& destination = exporter.destinations[d];
      const std::size_t end = at[d] + destination.pacer.admit(queue.size() - at[d]);
      sendAdmitted(run, exporter, queue, destination, at[d], end);
      at[d] = end;
      pending = pending || at[d] < queue.size();
    }
  }
}

}  // namespace qvt
