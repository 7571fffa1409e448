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

  std::array<std::uint8_t, kTemplatePacketSize> packet{};
  ByteWriter out(packet);
  writePacketHeader(out, 1, times, exporter.sequenceNumber, run.settings.exportSourceId);
  out.u16(kTemplateFlowSetId);
  out.u16(static_cast<std::uint16_t>(kTemplateFlowSetSize));
  out.u16(ipv6 ? kIpv6TemplateId : kIpv4TemplateId);
  out.u16(static_cast<std::uint16_t>(fields.size()));
  for (const FieldSpecifier& field : fields) {
    out.u16(field.type);
    out.u16(field.length);
  }

  if (out.ok() && out.position() == packet.size() && sendExportPacket(exporter, packet.data(), packet.size())) return;
  QVT_LOG(run.logger, LogLevel::Error, "SENDER", "generateFlowTemplate",
          ipv6 ? "Template sending failed for IPv6." : "Template sending failed for IPv4.");
}

}  // namespace qvt
