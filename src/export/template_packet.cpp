/*
 * Builds NetFlow v9 or IPFIX template packets, which tell a collector how to decode data records,
 * and sends them through the exporter's datagram queue. A full round sends the options first when
 * the settings ask for them, then the templates of the flow kinds, and notes the time. The refresh
 * check compares that time with the clock and repeats the round when it is old enough.
 */
#include <chrono>
#include <cstdint>

#include "export/byte_writer.hpp"
#include "export/netflow_packets.hpp"
#include "export/packet_send.hpp"
#include "export/record_layout.hpp"

namespace qvt {

namespace {

void sendTemplateOf(RunContext& run, ExportStage& exporter, const netflow::LayoutView& layout,
                    const ExportPacketReport& report) {
  using namespace netflow;
  const bool ipfix = run.settings.exportFormat == ExportFormat::Ipfix;
  const HeaderTimes times = headerTimesAt(exportHeaderSeconds(run), run.runStartTime);
  const std::size_t flowSetLength = templateFlowSetLength(layout.fields.size());
  // The flowset takes four 16-bit words plus two per field, so 16 fields make 8 + 64 = 72 bytes,
  // and 92 with the 20-byte NetFlow v9 header.
  const std::size_t size = (ipfix ? kIpfixHeaderSize : kHeaderSize) + flowSetLength;
  static_assert(kHeaderSize + templateFlowSetLength(16) <= DatagramQueue::kDatagramBytes);

  // Written in place in the queue's next datagram. The assert above covers 16 fields; a longer
  // layout needs it raised first.
  ByteWriter out(exporter.queue.next().first(size));
  // The sequence number is each collector's own, stamped as the packet goes to it. An IPFIX
  // template set has the layout of a NetFlow v9 template flowset under its own set ID.
  if (ipfix) {
    writeIpfixHeader(out, size, times.unixSecs, run.settings.exportSourceId);
    out.u16(kIpfixTemplateSetId);
  } else {
    writePacketHeader(out, 1, times, 0, run.settings.exportSourceId);
    out.u16(kTemplateFlowSetId);
  }
  // The length counts the whole flowset, its ID and this length word included.
  out.u16(static_cast<std::uint16_t>(flowSetLength));
  out.u16(layout.templateId);
  out.u16(static_cast<std::uint16_t>(layout.fields.size()));
  for (const LayoutField& field : layout.fields) {
    out.u16(field.specifier.type);
    out.u16(field.specifier.length);
  }

  // A packet whose bytes do not add up to the computed size is logged and not queued, as its
  // length fields would mislead the collector.
  if (out.ok() && out.position() == size) {
    queueExportPacket(run, exporter, size, 0, report);
  } else {
    QVT_LOG(run.logger, LogLevel::Error, "SENDER", report.function, report.failureMessage);
  }
  flushExportPackets(run, exporter);
}

constexpr ExportPacketReport kIpv4Report{"generateFlowTemplate", "Template sending failed for IPv4."};
constexpr ExportPacketReport kIpv6Report{"generateFlowTemplate", "Template sending failed for IPv6."};
constexpr ExportPacketReport kOtherV6Report{"generateFlowTemplate", "Template sending failed for other IPv6."};

}  // namespace

void generateFlowTemplate(RunContext& run, ExportStage& exporter, netflow::AddressFamily family) {
  sendTemplateOf(run, exporter, netflow::layoutFor(run.settings.netflowFields, run.settings.exportFormat, family),
                 family == netflow::AddressFamily::IPv6 ? kIpv6Report : kIpv4Report);
}

void generateKindTemplate(RunContext& run, ExportStage& exporter, FlowKind kind) {
  // Chooses only the failure text: OtherV6 without the standard fields falls through to the IPv6
  // one.
  const ExportPacketReport& report = kind == FlowKind::OtherV6 && run.settings.standardFields() ? kOtherV6Report
                                     : kind == FlowKind::TCPv4 || kind == FlowKind::UDPv4       ? kIpv4Report
                                                                                                : kIpv6Report;
  sendTemplateOf(run, exporter, netflow::layoutOfKind(run.settings.netflowFields, kind, run.settings.exportFormat),
                 report);
}

void sendTemplates(RunContext& run, ExportStage& exporter) {
  if (run.settings.exportsOptions()) generateOptions(run, exporter);
  // Each template of the layout once, in kind order.
  std::uint16_t previous = 0;
  forEachFlowKind([&](auto kind) {
    const std::uint16_t templateId =
        netflow::layoutOfKind(run.settings.netflowFields, kind.value, run.settings.exportFormat).templateId;
    // Compares with the preceding kind only, so kinds sharing a template must be neighbours: IDs
    // 256, 256, 257 send two templates, but 256, 257, 256 would send three.
    if (templateId != previous) generateKindTemplate(run, exporter, kind.value);
    previous = templateId;
  });
  exporter.templatesSentAt = run.clock.monotonicNow();
}

void refreshTemplatesIfDue(RunContext& run, ExportStage& exporter) {
  const std::int32_t refresh = run.settings.templateRefreshSeconds();
  // Within a cycle only: its templates went out at its start.
  if (refresh <= 0 || exporter.templatesSentAt == RunClock::Monotonic::time_point{}) return;
  // With a refresh of 60, 59 seconds return here and 60 send again. The monotonic clock keeps wall
  // clock changes out of it.
  if (run.clock.monotonicNow() - exporter.templatesSentAt < std::chrono::seconds(refresh)) return;
  sendTemplates(run, exporter);
}

}  // namespace qvt
