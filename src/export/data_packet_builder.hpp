// The loop shared by the four data-packet builders: records go straight into one datagram
// buffer, a packet leaves at 20 records and the last one carries only the flows that remain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "export/byte_writer.hpp"
#include "export/netflow_format.hpp"
#include "export/packet_send.hpp"

namespace qvt {

struct DataPacketKind {
  ExportPacketReport report;  // the kind's records' function name and failure message
  std::uint16_t flowSetId;
};

template <std::size_t RecordSize, typename Table, typename WriteRecord>
void sendDataPackets(RunContext& run, ExportStage& exporter, Table& table, const DataPacketKind& kind,
                     WriteRecord writeRecord) {
  using namespace netflow;
  constexpr std::size_t kRecordsOffset = kHeaderSize + kFlowSetHeaderSize;
  static_assert(dataPacketCapacity(RecordSize) <= DatagramQueue::kDatagramBytes);
  const HeaderTimes times = headerTimesAt(run.clock.wallSeconds(), run.runStartTime);
  if (table.empty()) return;

  std::span<std::uint8_t> buffer = exporter.queue.next().first(dataPacketCapacity(RecordSize));
  ByteWriter records(buffer.subspan(kRecordsOffset));
  std::size_t count = 0;

  auto sendPacket = [&] {
    const std::size_t flowSetLength = dataFlowSetLength(RecordSize, count);
    // Padding after the last record, shorter than a record: collectors skip it.
    records.zeros(flowSetLength - kFlowSetHeaderSize - count * RecordSize);
    ByteWriter head(buffer.first(kRecordsOffset));
    writePacketHeader(head, static_cast<std::uint16_t>(count), times, exporter.sequenceNumber,
                      run.settings.exportSourceId);
    head.u16(kind.flowSetId);
    head.u16(static_cast<std::uint16_t>(flowSetLength));
    const std::size_t size = kHeaderSize + flowSetLength;
    if (head.ok() && records.ok() && records.position() + kRecordsOffset == size) {
      queueExportPacket(run, exporter, size, static_cast<std::uint32_t>(count), kind.report);
    } else {
      QVT_LOG(run.logger, LogLevel::Error, "SENDER", kind.report.function, kind.report.failureMessage);
    }
    buffer = exporter.queue.next().first(dataPacketCapacity(RecordSize));
    records = ByteWriter(buffer.subspan(kRecordsOffset));
    count = 0;
  };

  for (const auto& [key, flow] : table) {
    writeRecord(records, flow, run.runStartTime);
    if (++count == kRecordsPerPacket) sendPacket();
  }
  if (count > 0) sendPacket();
  flushExportPackets(run, exporter);
  // The memory of the cycle is given back kind by kind.
  table.release();
}

}  // namespace qvt
