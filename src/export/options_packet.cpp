// The options packet: what collectors need beside the flows to read them right. One datagram with
// two options templates and their records: the sampling of the export (every packet counted: an
// interval of 1, the deterministic algorithm), scoped to the system, and the capture interface's
// name, scoped to its index, so that a collector's interface map names the records' INPUT_SNMP.
#include <algorithm>
#include <array>
#include <cstdint>

#include "export/byte_writer.hpp"
#include "export/netflow_packets.hpp"
#include "export/packet_send.hpp"

namespace qvt {
namespace {

using netflow::FieldSpecifier;

constexpr std::uint16_t kSamplingOptionsTemplateId = 262;
constexpr std::uint16_t kInterfaceOptionsTemplateId = 263;
// Scope types (RFC 3954, section 6.1) and option field types.
constexpr std::uint16_t kScopeSystem = 1;
constexpr std::uint16_t kScopeInterface = 2;
constexpr std::uint16_t kSamplingInterval = 34;
constexpr std::uint16_t kSamplingAlgorithm = 35;
constexpr std::uint16_t kIfName = 82;
// Unsampled: every packet is counted, which a collector reads as an interval of 1 of the
// deterministic algorithm.
constexpr std::uint32_t kEveryPacket = 1;
constexpr std::uint8_t kDeterministicSampling = 1;
// Room for a Linux interface name (at most 15 bytes) and most of a Windows adapter's GUID; a
// longer name is cut, zero bytes fill a shorter one.
constexpr std::uint16_t kInterfaceNameLength = 32;

// IPFIX scopes are information elements: the observation domain (the exporter as its Source ID
// names it) and the ingress interface. The option fields keep their numbers as IANA elements
// (samplingInterval, samplingAlgorithm, interfaceName).
constexpr std::uint16_t kObservationDomainId = 149;
constexpr std::uint16_t kIngressInterface = 10;

struct OptionsTemplate {
  std::uint16_t templateId;
  FieldSpecifier scope;
  std::uint16_t ipfixScope;
  std::array<FieldSpecifier, 2> options;
  std::size_t optionCount;
};

constexpr std::array<OptionsTemplate, 2> kOptionsTemplates{{
    {kSamplingOptionsTemplateId,
     {kScopeSystem, 4},
     kObservationDomainId,
     {{{kSamplingInterval, 4}, {kSamplingAlgorithm, 1}}},
     2},
    {kInterfaceOptionsTemplateId,
     {kScopeInterface, 4},
     kIngressInterface,
     {{{kIfName, kInterfaceNameLength}, {0, 0}}},
     1},
}};

constexpr std::size_t recordLength(const OptionsTemplate& t) {
  std::size_t length = t.scope.length;
  for (std::size_t i = 0; i < t.optionCount; ++i) length += t.options[i].length;
  return length;
}

constexpr std::size_t optionsTemplateFlowSetLength() {
  std::size_t length = netflow::kFlowSetHeaderSize;
  for (const OptionsTemplate& t : kOptionsTemplates) length += 6 + 4 + 4 * t.optionCount;
  return (length + 3) / 4 * 4;
}

// IPFIX: template ID, field count, scope field count, then the scope's and the options' specifiers.
constexpr std::size_t ipfixOptionsTemplateSetLength() {
  std::size_t length = netflow::kFlowSetHeaderSize;
  for (const OptionsTemplate& t : kOptionsTemplates) length += 6 + 4 + 4 * t.optionCount;
  return (length + 3) / 4 * 4;
}

constexpr std::size_t optionsPacketSize(bool ipfix) {
  std::size_t size = ipfix ? netflow::kIpfixHeaderSize + ipfixOptionsTemplateSetLength()
                           : netflow::kHeaderSize + optionsTemplateFlowSetLength();
  for (const OptionsTemplate& t : kOptionsTemplates) size += netflow::dataFlowSetLength(recordLength(t), 1);
  return size;
}
static_assert(optionsPacketSize(false) == 112 && optionsPacketSize(false) <= DatagramQueue::kDatagramBytes);
static_assert(optionsPacketSize(true) == 108);

void padTo4(ByteWriter& out, std::size_t flowSetStart) {
  const std::size_t written = out.position() - flowSetStart;
  out.zeros((written + 3) / 4 * 4 - written);
}

}  // namespace

void generateOptions(RunContext& run, ExportStage& exporter) {
  using namespace netflow;
  static constexpr ExportPacketReport kReport{"generateOptions", "Options sending failed."};
  const HeaderTimes times = headerTimesAt(exportHeaderSeconds(run), run.runStartTime);
  const bool ipfix = run.settings.exportFormat == ExportFormat::Ipfix;
  const std::size_t kSize = optionsPacketSize(ipfix);

  ByteWriter out(exporter.queue.next().first(kSize));
  // The sequence number is each collector's own, stamped as the packet goes to it.
  const std::size_t templatesStart = ipfix ? kIpfixHeaderSize : kHeaderSize;
  if (ipfix) {
    writeIpfixHeader(out, kSize, times.unixSecs, run.settings.exportSourceId);
    out.u16(kIpfixOptionsTemplateSetId);
    out.u16(static_cast<std::uint16_t>(ipfixOptionsTemplateSetLength()));
    for (const OptionsTemplate& t : kOptionsTemplates) {
      out.u16(t.templateId);
      out.u16(static_cast<std::uint16_t>(1 + t.optionCount));  // every field
      out.u16(1);                                              // of which the scope
      out.u16(t.ipfixScope);
      out.u16(t.scope.length);
      for (std::size_t i = 0; i < t.optionCount; ++i) {
        out.u16(t.options[i].type);
        out.u16(t.options[i].length);
      }
    }
  } else {
    // Count: the two options templates and their two records.
    writePacketHeader(out, 2 * kOptionsTemplates.size(), times, 0, run.settings.exportSourceId);
    out.u16(kOptionsTemplateFlowSetId);
    out.u16(static_cast<std::uint16_t>(optionsTemplateFlowSetLength()));
    for (const OptionsTemplate& t : kOptionsTemplates) {
      out.u16(t.templateId);
      out.u16(4);  // scope fields' length in bytes: one specifier
      out.u16(static_cast<std::uint16_t>(4 * t.optionCount));
      out.u16(t.scope.type);
      out.u16(t.scope.length);
      for (std::size_t i = 0; i < t.optionCount; ++i) {
        out.u16(t.options[i].type);
        out.u16(t.options[i].length);
      }
    }
  }
  padTo4(out, templatesStart);

  // The system: the exporter as its Source ID names it.
  const std::size_t samplingStart = out.position();
  out.u16(kSamplingOptionsTemplateId);
  out.u16(static_cast<std::uint16_t>(dataFlowSetLength(recordLength(kOptionsTemplates[0]), 1)));
  out.u32(run.settings.exportSourceId);
  out.u32(kEveryPacket);
  out.u8(kDeterministicSampling);
  padTo4(out, samplingStart);

  const std::size_t interfaceStart = out.position();
  out.u16(kInterfaceOptionsTemplateId);
  out.u16(static_cast<std::uint16_t>(dataFlowSetLength(recordLength(kOptionsTemplates[1]), 1)));
  out.u32(exporter.inputInterface.index);
  const std::string& name = exporter.inputInterface.name;
  const std::size_t kept = std::min<std::size_t>(name.size(), kInterfaceNameLength);
  out.bytes(name.data(), kept);
  out.zeros(kInterfaceNameLength - kept);
  padTo4(out, interfaceStart);

  if (out.ok() && out.position() == kSize) {
    queueExportPacket(run, exporter, kSize, 0, kReport, static_cast<std::uint32_t>(kOptionsTemplates.size()));
  } else {
    QVT_LOG(run.logger, LogLevel::Error, "SENDER", kReport.function, kReport.failureMessage);
  }
  flushExportPackets(run, exporter);
}

}  // namespace qvt
