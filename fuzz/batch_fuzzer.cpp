// A batch of frames through the analysers' tables, the hand-over store, the sender's merge and
// the packet builders, whose datagrams land in a buffer instead of a socket.
//
// Input: one control byte, then packets. Control bits 0-2: the packets are cut into 1 to 8
// batches of consecutive packets, one set of tables each; bits 3-4: when not 0, every (n+1)-th
// send is refused; bit 5: the run's stop flag is set; bit 6: the tables are handed over in reverse
// batch order, as analysers may finish their batches in any order; bit 7: each hand-over is
// merged as it arrives, as analysers do, instead of all at the sender's take. Each packet:
// captured length (4 bytes), wire length (4 bytes), milliseconds since the previous packet
// (2 bytes), all big-endian, then the captured bytes, as many of them as the input still holds.
//
// The flows exported must be exactly the flows of the same packets analysed in one table: every
// flow once, with its packets, bytes, flags and times, whatever the batches and their order.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include "export/netflow_packets.hpp"
#include "flow/hand_over.hpp"
#include "flow/packet_analysis.hpp"
#include "support/big_endian.hpp"
#include "support/datagram_sink.hpp"
#include "support/export_packets.hpp"
#include "support/fuzz_check.hpp"
#include "support/fuzz_target.hpp"

namespace qvt::fuzz {
namespace {

constexpr std::size_t kPacketHeader = 10;
constexpr std::int32_t kFirstSecond = 1600000000;
// Inputs made from captures stay within what a fuzzing run reads of an input.
constexpr std::size_t kCaptureInputLimit = 65536;

struct Control {
  std::size_t batches = 1;
  std::size_t refuseEvery = 0;
  bool stopped = false;
  bool reversed = false;
  bool mergeOnArrival = false;  // as analysers do; otherwise the sender's take merges everything
};

Control controlOf(std::uint8_t byte) {
  Control control;
  control.batches = static_cast<std::size_t>(byte & 0x07u) + 1;
  const std::size_t refuse = (byte >> 3) & 0x03u;
  control.refuseEvery = refuse == 0 ? 0 : refuse + 1;
  control.stopped = (byte & 0x20u) != 0;
  control.reversed = (byte & 0x40u) != 0;
  control.mergeOnArrival = (byte & 0x80u) != 0;
  return control;
}

// The packets of an input, each in a block of exactly its captured length.
struct Packets {
  std::vector<std::unique_ptr<std::uint8_t[]>> bytes;
  std::vector<CapturedPacket> packets;
};

Packets packetsOf(const std::uint8_t* data, std::size_t size) {
  Packets out;
  PacketTime time{kFirstSecond, 0};
  std::size_t at = 0;
  while (size - at >= kPacketHeader) {
    const std::size_t rest = size - at - kPacketHeader;
    PacketHeader header;
    header.caplen = static_cast<std::uint32_t>(std::min<std::size_t>(be32(data + at), rest));
    header.len = be32(data + at + 4);
    const std::int64_t usec = std::int64_t{time.usec} + std::int64_t{be16(data + at + 8)} * 1000;
    time.sec += static_cast<std::int32_t>(usec / 1000000);
    time.usec = static_cast<std::int32_t>(usec % 1000000);
    header.tsSec = time.sec;
    header.tsUsec = time.usec;
    CapturedPacket& packet = out.packets.emplace_back();
    packet.header = header;
    if (header.caplen > 0) {
      out.bytes.push_back(std::make_unique<std::uint8_t[]>(header.caplen));
      std::memcpy(out.bytes.back().get(), data + at + kPacketHeader, header.caplen);
      packet.data = out.bytes.back().get();
    }
    at += kPacketHeader + header.caplen;
  }
  return out;
}

const CapturedPacket* link(std::vector<CapturedPacket>& packets, std::size_t begin, std::size_t end) {
  if (begin >= end) return nullptr;
  for (std::size_t i = begin; i < end; ++i) packets[i].next = i + 1 < end ? &packets[i + 1] : nullptr;
  return &packets[begin];
}

// A flow as a collector tells it apart: family, addresses, ports as exported, protocol.
using FlowIdentity = std::array<std::uint8_t, 38>;

FlowIdentity identityOf(bool v6, const std::uint8_t* src, const std::uint8_t* dst, std::uint16_t srcPort,
                        std::uint16_t dstPort, std::uint8_t protocol) {
  const std::size_t size = v6 ? 16 : 4;
  FlowIdentity identity{};
  identity[0] = static_cast<std::uint8_t>(v6);
  std::memcpy(&identity[1], src, size);
  std::memcpy(&identity[17], dst, size);
  // ICMP shows its type and code in both port fields.
  const std::uint16_t shownDstPort = protocol == 1 ? srcPort : dstPort;
  identity[33] = static_cast<std::uint8_t>(srcPort >> 8);
  identity[34] = static_cast<std::uint8_t>(srcPort);
  identity[35] = static_cast<std::uint8_t>(shownDstPort >> 8);
  identity[36] = static_cast<std::uint8_t>(shownDstPort);
  identity[37] = protocol;
  return identity;
}

struct ExpectedFlow {
  UdpFlowRecord record;
  std::uint8_t protocol = 0;
  std::uint8_t tcpFlags = 0;  // as exported: the TCP kinds' flags, 0 for the others
  bool seen = false;
};

template <typename Table>
void expectFlows(const Table& table, bool v6, std::map<FlowIdentity, ExpectedFlow>& flows) {
  for (const auto& [key, record] : table) {
    ExpectedFlow expected;
    expected.record = record;
    expected.protocol = key.protocol;
    if constexpr (std::is_same_v<typename Table::mapped_type, TcpFlowRecord>) expected.tcpFlags = record.tcpFlags;
    const FlowIdentity identity =
        identityOf(v6, reinterpret_cast<const std::uint8_t*>(&key.srcAddr),
                   reinterpret_cast<const std::uint8_t*>(&key.dstAddr), key.srcPort, key.dstPort, key.protocol);
    QVT_FUZZ_CHECK(flows.emplace(identity, expected).second);
  }
}

// Whole seconds since the base in ms, modulo 2^32; a packet before the base shows the first second.
std::uint32_t switchedMilliseconds(std::int64_t base, std::int32_t second) {
  const std::int64_t at = std::max<std::int64_t>(static_cast<std::uint32_t>(second), base + 1);
  return (static_cast<std::uint32_t>(at) - static_cast<std::uint32_t>(base)) * 1000u;
}

// Batches [0, n) of consecutive packets, analysed into one set of tables each and handed over in
// the order the control asks for; returns the packets counted.
std::uint64_t analyseInBatches(Packets& input, const Control& control, const std::atomic<bool>& stop,
                               HashMapGrouperSender& grouper) {
  const std::size_t total = input.packets.size();
  const std::size_t perBatch = std::max<std::size_t>(1, (total + control.batches - 1) / control.batches);
  std::vector<BatchFlowTables> tables(control.batches);
  std::vector<BatchCounts> counts(control.batches);
  for (std::size_t b = 0; b < control.batches; ++b) {
    const std::size_t begin = std::min(total, b * perBatch);
    counts[b] = analysePackets(link(input.packets, begin, std::min(total, begin + perBatch)), tables[b], stop);
  }
  std::uint64_t packets = 0;
  for (std::size_t i = 0; i < control.batches; ++i) {
    const std::size_t b = control.reversed ? control.batches - 1 - i : i;
    grouper.handOverTables(std::move(tables[b]));
    grouper.addCounts(counts[b].packets, counts[b].ipPackets, counts[b].bytes);
    if (control.mergeOnArrival) grouper.mergeHandedOver();
    packets += counts[b].packets;
  }
  return packets;
}

// The sender's cycle from the take to the last data packet, as it runs it.
std::size_t mergeAndSend(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper) {
  MergedTables tables = takeMergedTables(grouper);
  const std::size_t sends = exportPacketsOf(tables, run.settings.netflowFields, run.settings.exportsOptions());
  sendMergedTables(run, exporter, tables);
  tables.forEach([](auto, const auto& table) { QVT_FUZZ_CHECK(table.empty()); });
  return sends;
}

void checkExported(const ExportedPackets& exported, std::map<FlowIdentity, ExpectedFlow>& flows, const Control& control,
                   std::int64_t runStartTime) {
  for (const ExportedRecord& record : exported.records) {
    const auto found = flows.find(identityOf(record.v6, record.srcAddr.data(), record.dstAddr.data(), record.srcPort,
                                             record.dstPort, record.protocol));
    QVT_FUZZ_CHECK(found != flows.end());
    ExpectedFlow& flow = found->second;
    QVT_FUZZ_CHECK(!flow.seen);
    flow.seen = true;
    QVT_FUZZ_CHECK(record.packets == flow.record.packets && record.bytes == flow.record.bytes);
    QVT_FUZZ_CHECK(record.tcpFlags == (flow.protocol == 6 ? flow.tcpFlags : 0));
    // The earliest and the latest packet of the flow, in whatever order the tables came.
    QVT_FUZZ_CHECK(record.firstSwitched == switchedMilliseconds(runStartTime, flow.record.firstSeen.sec));
    QVT_FUZZ_CHECK(record.lastSwitched == switchedMilliseconds(runStartTime, flow.record.lastSeen.sec));
    // The type of service of a flow's first packet; in reverse order another table comes first.
    if (!control.reversed) QVT_FUZZ_CHECK(record.tos == flow.record.tos);
  }
}

}  // namespace

std::vector<Input> inputsFromCapture(const std::vector<CaptureRecord>& records) {
  // Four batches in order, and eight handed over in reverse with every second send refused.
  std::vector<Input> inputs;
  for (const std::uint8_t control : {std::uint8_t{0x03}, std::uint8_t{0x4F}}) {
    Input current{control};
    const CaptureRecord* previous = nullptr;
    for (const CaptureRecord& record : records) {
      if (current.size() > 1 && current.size() + kPacketHeader + record.bytes.size() > kCaptureInputLimit) {
        inputs.push_back(std::move(current));
        current = Input{control};
      }
      std::int64_t gap = 0;
      if (previous != nullptr) {
        gap = (std::int64_t{record.header.tsSec} - previous->header.tsSec) * 1000 +
              (std::int64_t{record.header.tsUsec} - previous->header.tsUsec) / 1000;
      }
      appendBe32(current, static_cast<std::uint32_t>(record.bytes.size()));
      appendBe32(current, record.header.len);
      appendBe16(current, static_cast<std::uint16_t>(std::clamp<std::int64_t>(gap, 0, 65535)));
      current.insert(current.end(), record.bytes.begin(), record.bytes.end());
      previous = &record;
    }
    if (current.size() > 1) inputs.push_back(std::move(current));
  }
  return inputs;
}

}  // namespace qvt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvt;
  using namespace qvt::fuzz;
  if (size < 1) return 0;
  const Control control = controlOf(data[0]);
  Packets input = packetsOf(data + 1, size - 1);

  static Logger logger;  // no file: records are formatted, then dropped at the end of the input
  RunContext run(logger);
  if (control.stopped) run.shutdown.request(RunEnd::cannotCapture("the input says so."));
  run.runStartTime = kFirstSecond - 1;

  // The same packets in one table: what the export must show.
  std::map<FlowIdentity, ExpectedFlow> flows;
  BatchCounts oneTableCounts;
  {
    BatchFlowTables oneTable;
    oneTableCounts =
        analysePackets(link(input.packets, 0, input.packets.size()), oneTable, run.shutdown.stopPacketCaptureFlag());
    oneTable.forEach([&](auto, const auto& table) {
      expectFlows(table, std::is_same_v<typename std::decay_t<decltype(table)>::key_type, FlowKeyV6>, flows);
    });
  }
  QVT_FUZZ_CHECK(oneTableCounts.packets == input.packets.size());
  if (control.stopped) QVT_FUZZ_CHECK(flows.empty());

  HashMapGrouperSender grouper;
  QVT_FUZZ_CHECK(analyseInBatches(input, control, run.shutdown.stopPacketCaptureFlag(), grouper) ==
                 input.packets.size());
  grouper.withStatsLocked([&](PacketCounts& totals) {
    QVT_FUZZ_CHECK(totals.totc == oneTableCounts.packets);
    QVT_FUZZ_CHECK(totals.ipc == oneTableCounts.ipPackets);
    QVT_FUZZ_CHECK(totals.totalBytes == oneTableCounts.bytes);
  });

  DatagramSink& sink = datagramSink();
  sink.reset(control.refuseEvery);
  ExportStage exporter;
  exporter.destinations[0].socket.publish(platform::openUdpSocketV4(), platform::Ipv4Endpoint{0x0100007Fu, 9996});
  const std::size_t sends = mergeAndSend(run, exporter, grouper);
  QVT_FUZZ_CHECK(sink.sends == sends);
  QVT_FUZZ_CHECK(sink.delivered.size() + sink.refused == sends);

  const ExportedPackets exported = readExportPackets(sink.delivered, run.runStartTime);
  QVT_FUZZ_CHECK(run.ledger.flowSent.load() == exported.records.size());
  QVT_FUZZ_CHECK(exporter.destinations[0].sequenceNumber == sink.delivered.size());
  checkExported(exported, flows, control, run.runStartTime);
  if (control.refuseEvery == 0) {
    QVT_FUZZ_CHECK(exported.templates == 2);
    QVT_FUZZ_CHECK(exported.records.size() == flows.size());
  }
  sink.reset(0);
  logger.flushLogQueue();
  return 0;
}
