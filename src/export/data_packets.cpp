#include "export/data_packet_builder.hpp"
#include "export/netflow_packets.hpp"

namespace qvt {
namespace {

using namespace netflow;

std::uint8_t exportedTcpFlags(const TcpFlowRecord& flow) { return flow.protocol == kProtocolTcp ? flow.tcpFlags : 0; }
std::uint8_t exportedTcpFlags(const UdpFlowRecord&) { return 0; }

// From the ports on, both families' records are laid out alike.
template <typename Record>
void writeRecordTail(ByteWriter& out, const Record& flow, std::int64_t timeBase) {
  out.u16(kExportInputInterface);
  out.u16(kOutputInterface);
  out.u16(flow.srcPort);
  // ICMP carries its type and code as the source port; both port fields show them.
  out.u16(flow.protocol == kProtocolIcmp ? flow.srcPort : flow.dstPort);
  out.u32(flow.bytes);
  out.u32(flow.packets);
  out.u32(switchedMilliseconds(timeBase, flow.firstSeen.sec));
  out.u32(switchedMilliseconds(timeBase, flow.lastSeen.sec));
  out.u8(exportedTcpFlags(flow));
  out.u8(flow.tos);
  out.u8(flow.protocol);
}

template <typename Record>
void writeRecordV4(ByteWriter& out, const Record& flow, std::int64_t timeBase) {
  // The addresses are in network order already, as captured.
  out.bytes(&flow.srcAddr4, 4);
  out.bytes(&flow.dstAddr4, 4);
  writeRecordTail(out, flow, timeBase);
}

template <typename Record>
void writeRecordV6(ByteWriter& out, const Record& flow, std::int64_t timeBase) {
  out.bytes(flow.srcAddr6.data(), flow.srcAddr6.size());
  out.bytes(flow.dstAddr6.data(), flow.dstAddr6.size());
  writeRecordTail(out, flow, timeBase);
}

constexpr DataPacketKind kTcpV4{{"generateNetflowPacketTCP", "Sending failed for TCPv4 flow."}, kIpv4TemplateId};
constexpr DataPacketKind kUdpV4{{"generateNetflowPacket", "Sending failed for UDPv4 flow."}, kIpv4TemplateId};
constexpr DataPacketKind kTcpV6{{"generateNetflowPacketTCPv6", "Sending failed for TCPv6 flow."}, kIpv6TemplateId};
constexpr DataPacketKind kUdpV6{{"generateNetflowPacketV6", "Sending failed for UDPv6 flow."}, kIpv6TemplateId};

}  // namespace

void generateNetflowPacketTCP(RunContext& run, ExportStage& exporter, TcpV4MergedTable& table) {
  sendDataPackets<kIpv4RecordSize>(
      run, exporter, table, kTcpV4,
      [](ByteWriter& out, const TcpFlowRecord& flow, std::int64_t timeBase) { writeRecordV4(out, flow, timeBase); });
}
void generateNetflowPacket(RunContext& run, ExportStage& exporter, UdpV4MergedTable& table) {
  sendDataPackets<kIpv4RecordSize>(
      run, exporter, table, kUdpV4,
      [](ByteWriter& out, const UdpFlowRecord& flow, std::int64_t timeBase) { writeRecordV4(out, flow, timeBase); });
}
void generateNetflowPacketTCPv6(RunContext& run, ExportStage& exporter, TcpV6MergedTable& table) {
  sendDataPackets<kIpv6RecordSize>(
      run, exporter, table, kTcpV6,
      [](ByteWriter& out, const TcpFlowRecord& flow, std::int64_t timeBase) { writeRecordV6(out, flow, timeBase); });
}
void generateNetflowPacketV6(RunContext& run, ExportStage& exporter, UdpV6MergedTable& table) {
  sendDataPackets<kIpv6RecordSize>(
      run, exporter, table, kUdpV6,
      [](ByteWriter& out, const UdpFlowRecord& flow, std::int64_t timeBase) { writeRecordV6(out, flow, timeBase); });
}

}  // namespace qvt
