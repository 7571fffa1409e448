// The data packets of every kind: records go straight into the queued datagram buffers, a packet
// leaves at 20 records (fewer where records are large) and the last one carries only the flows
// that remain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "export/byte_writer.hpp"
#include "export/export_kinds.hpp"
#include "export/netflow_format.hpp"
#include "export/netflow_packets.hpp"
#include "export/packet_send.hpp"
#include "export/record_layout.hpp"
#include "export/send_worker.hpp"

namespace qvt {

// A table of at least this many flows is sent by a thread of its own while the sender writes it
// (SendWorker): below, a thread's start costs more than the overlap gains.
inline constexpr std::size_t kFlowsSentOnTwoThreads = 4096;

// Flows of a table being sent are reported gone this many at a time: a few of the merged table's
// blocks, which the drain gives back as it passes them, and few enough wake-ups of the analysers
// held back at the flow budget.
inline constexpr std::size_t kFlowsSentReportEvery = 16384;

// The packets of `table` in the layout `Layout`; `flowsSent(n)` (when given) learns of the flows
// drained every kFlowsSentReportEvery flows and at the end, so that their room is free again
// while the rest of the table is still being sent.
template <FlowKind K, const auto& Layout>
void sendDataPacketsAs(RunContext& run, ExportStage& exporter, MergedTableOf<K>& table,
                       const std::function<void(std::size_t)>& flowsSent = {}) {
  using namespace netflow;
  constexpr ExportKind kind = kExportKind<K>;
  constexpr bool kIpfix = Layout.ipfix;
  constexpr std::size_t kMessageHeader = kIpfix ? kIpfixHeaderSize : kHeaderSize;
  constexpr std::size_t kRecordsOffset = kMessageHeader + kFlowSetHeaderSize;
  const std::int64_t now = exportHeaderSeconds(run);
  const HeaderTimes times = headerTimesAt(now, run.runStartTime);
  const RecordContext context{{run.runStartTime, now}, exporter.inputInterface.index};

  static constexpr LayoutView layout = viewOf(Layout);
  static constexpr std::size_t kPerPacket = recordsPerPacket(layout.recordSize);
  const std::size_t capacity = dataPacketCapacity(layout.recordSize);
  static_assert(dataPacketCapacity(kLargestRecordSize) <= DatagramQueue::kDatagramBytes);
  std::span<std::uint8_t> buffer = exporter.queue.next().first(capacity);
  ByteWriter records(buffer.subspan(kRecordsOffset));
  std::size_t count = 0;

  auto sendPacket = [&] {
    const std::size_t flowSetLength = dataFlowSetLength(layout.recordSize, count);
    // Padding after the last record, shorter than a record: collectors skip it.
    records.zeros(flowSetLength - kFlowSetHeaderSize - count * layout.recordSize);
    ByteWriter head(buffer.first(kRecordsOffset));
    const std::size_t size = kMessageHeader + flowSetLength;
    // The sequence number is each collector's own, stamped as the packet goes to it.
    if constexpr (kIpfix) {
      writeIpfixHeader(head, size, times.unixSecs, run.settings.exportSourceId);
    } else {
      writePacketHeader(head, static_cast<std::uint16_t>(count), times, 0, run.settings.exportSourceId);
    }
    head.u16(layout.templateId);
    head.u16(static_cast<std::uint16_t>(flowSetLength));
    if (head.ok() && records.ok() && records.position() + kRecordsOffset == size) {
      queueExportPacket(run, exporter, size, static_cast<std::uint32_t>(count), kind.report);
    } else {
      QVT_LOG(run.logger, LogLevel::Error, "SENDER", kind.report.function, kind.report.failureMessage);
    }
    // Between two data packets: the templates may go out again here, in datagrams of their own.
    refreshTemplatesIfDue(run, exporter);
    buffer = exporter.queue.next().first(capacity);
    records = ByteWriter(buffer.subspan(kRecordsOffset));
    count = 0;
  };

  std::size_t drained = 0;
  const auto drainedOne = [&] {
    if (++drained == kFlowsSentReportEvery && flowsSent) {
      flowsSent(drained);
      drained = 0;
    }
  };
  std::optional<SendWorker> worker;
  if (table.size() >= kFlowsSentOnTwoThreads) worker.emplace(run, exporter);
  // A cycle's table gives its memory back as its records are written.
  table.drain([&](const auto& key, const auto& flow) {
    drainedOne();
    if constexpr (counterLength<Layout>() == 4) {
      if (flow.bytes > kLargest32BitCount || flow.packets > kLargest32BitCount) [[unlikely]] {
        // Several records of the flow's key whose counts add up to the flow's.
        const std::uint64_t parts = recordsForCounts(flow.bytes, flow.packets);
        for (std::uint64_t i = 0; i < parts; ++i) {
          const RecordCounts part{countPart(flow.bytes, parts, i), countPart(flow.packets, parts, i)};
          writeRecordAs<Layout>(records, key, flow, part, context);
          if (++count == kPerPacket) sendPacket();
        }
        return;
      }
    }
    writeRecordAs<Layout>(records, key, flow, context);
    if (++count == kPerPacket) sendPacket();
  });
  if (count > 0) sendPacket();
  flushExportPackets(run, exporter);
  if (drained > 0 && flowsSent) flowsSent(drained);
}

// Sends the flows of kind K's merged table in data packets of up to 20 records, in the run's
// layout, and returns with the table empty and its memory given back. A packet that is not sent in
// full is logged and its flows are not sent again; flowSent grows by the records of every packet
// sent. `flowsSent` as for sendDataPacketsAs.
template <FlowKind K>
void sendDataPackets(RunContext& run, ExportStage& exporter, MergedTableOf<K>& table,
                     const std::function<void(std::size_t)>& flowsSent = {}) {
  if (table.empty()) return;
  netflow::withKindLayout<K>(
      run.settings.netflowFields, run.settings.exportFormat, [&]<const auto & Layout>() {
        sendDataPacketsAs<K, Layout>(run, exporter, table, flowsSent);
      });
  // The memory of the cycle is given back kind by kind.
  table.release();
}

}  // namespace qvt
