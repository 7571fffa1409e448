#include <array>
#include <cstdint>

#include "export/byte_writer.hpp"
#include "export/netflow_packets.hpp"
#include "export/packet_send.hpp"

namespace qvt {

void generateFlowTemplate(RunContext& run, ExportStage& exporter, netflow::AddressFamily family) {
  using namespace netflow;
  const HeaderTimes times = headerTimesAt(run.clock.wallSeconds(), run.runStartTime);
  const bool ipv6 = family == AddressFamily::IPv6;
  const auto& fields = ipv6 ? kIpv6Fields : kIpv4Fields;

  static_assert(kTemplatePacketSize <= DatagramQueue::kDatagramBytes);
  ByteWriter out(exporter.queue.next().first(kTemplatePacketSize));
  writePacketHeader(out, 1, times, exporter.sequenceNumber, run.settings.exportSourceId);
  out.u16(kTemplateFlowSetId);
  out.u16(static_cast<std::uint16_t>(kTemplateFlowSetSize));
  out.u16(ipv6 ? kIpv6TemplateId : kIpv4TemplateId);
  out.u16(static_cast<std::uint16_t>(fields.size()));
  for (const FieldSpecifier& field : fields) {
    out.u16(field.type);
    out.u16(field.length);
  }

  static constexpr ExportPacketReport kIpv4Report{"generateFlowTemplate", "Template sending failed for IPv4."};
  static constexpr ExportPacketReport kIpv6Report{"generateFlowTemplate", "Template sending failed for IPv6."};
  const ExportPacketReport& report = ipv6 ? kIpv6Report : kIpv4Report;
  if (out.ok() && out.position() == kTemplatePacketSize) {
    queueExportPacket(run, exporter, kTemplatePacketSize, 0, report);
  } else {
    QVT_LOG(run.logger, LogLevel::Error, "SENDER", report.function, report.failureMessage);
  }
  flushExportPackets(run, exporter);
}

}  // namespace qvt
