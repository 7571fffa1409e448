#include <chrono>
#include <cstdint>

#include "export/byte_writer.hpp"
#include "export/netflow_packets.hpp"
#include "export/packet_send.hpp"
#include "export/record_layout.hpp"

namespace qvt {

void generateFlowTemplate(RunContext& run, ExportStage& exporter, netflow::AddressFamily family) {
  using namespace netflow;
  static constexpr ExportPacketReport kIpv4Report{"generateFlowTemplate", "Template sending failed for IPv4."};
  static constexpr ExportPacketReport kIpv6Report{"generateFlowTemplate", "Template sending failed for IPv6."};
  const HeaderTimes times = headerTimesAt(exportHeaderSeconds(run), run.runStartTime);
  const LayoutView layout = layoutFor(run.settings.netflowFields, family);
  const ExportPacketReport& report = family == AddressFamily::IPv6 ? kIpv6Report : kIpv4Report;
  const std::size_t flowSetLength = templateFlowSetLength(layout.fields.size());
  const std::size_t size = kHeaderSize + flowSetLength;
  static_assert(kHeaderSize + templateFlowSetLength(16) <= DatagramQueue::kDatagramBytes);

  ByteWriter out(exporter.queue.next().first(size));
  // The sequence number is each collector's own, stamped as the packet goes to it.
  writePacketHeader(out, 1, times, 0, run.settings.exportSourceId);
  out.u16(kTemplateFlowSetId);
  out.u16(static_cast<std::uint16_t>(flowSetLength));
  out.u16(layout.templateId);
  out.u16(static_cast<std::uint16_t>(layout.fields.size()));
  for (const LayoutField& field : layout.fields) {
    out.u16(field.specifier.type);
    out.u16(field.specifier.length);
  }

  if (out.ok() && out.position() == size) {
    queueExportPacket(run, exporter, size, 0, report);
  } else {
    QVT_LOG(run.logger, LogLevel::Error, "SENDER", report.function, report.failureMessage);
  }
  flushExportPackets(run, exporter);
}

void sendTemplates(RunContext& run, ExportStage& exporter) {
  if (run.settings.exportsOptions()) generateOptions(run, exporter);
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv6);
  exporter.templatesSentAt = run.clock.monotonicNow();
}

void refreshTemplatesIfDue(RunContext& run, ExportStage& exporter) {
  const std::int32_t refresh = run.settings.templateRefreshSeconds();
  // Within a cycle only: its templates went out at its start.
  if (refresh <= 0 || exporter.templatesSentAt == RunClock::Monotonic::time_point{}) return;
  if (run.clock.monotonicNow() - exporter.templatesSentAt < std::chrono::seconds(refresh)) return;
  sendTemplates(run, exporter);
}

}  // namespace qvt
