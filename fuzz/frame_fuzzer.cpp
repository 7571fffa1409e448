// One captured frame through classification and aggregation into the tables of a batch.
//
// Input: the wire length (4 bytes), the capture time in seconds and microseconds (4 bytes each),
// all big-endian, then the captured bytes; the captured length is what is left. An input shorter
// than the 12 bytes of that prefix is not a frame.
//
// Besides surviving the frame, the analyser must agree with a plain reading of the header rules
// done here byte by byte, count the frame once, and add it to exactly the table of its kind.
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include "flow/packet_analysis.hpp"
#include "support/big_endian.hpp"
#include "support/fuzz_check.hpp"
#include "support/fuzz_target.hpp"

namespace qvt::fuzz {
namespace {

constexpr std::size_t kPrefix = 12;

// What the header rules make of a frame, read with an explicit length check before every byte.
struct Expected {
  PacketFate fate = PacketFate::NotIp;
  bool ip = false;
  FlowKind kind = FlowKind::TCPv4;
  bool v6 = false;
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint8_t protocol = 0;
  std::uint8_t tos = 0;
  std::uint8_t tcpFlags = 0;
};

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool has(std::size_t offset, std::size_t count) const { return offset <= size_ && size_ - offset >= count; }
  std::uint8_t u8(std::size_t offset) const {
    QVT_FUZZ_CHECK(has(offset, 1));
    return data_[offset];
  }
  std::uint16_t be16(std::size_t offset) const { return static_cast<std::uint16_t>(u8(offset) << 8 | u8(offset + 1)); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

bool hasPorts(std::uint8_t protocol) {
  return protocol == 6 || protocol == 17 || protocol == 33 || protocol == 132 || protocol == 136;
}

Expected expectIPv4(const Bytes& frame, std::size_t ip, Expected out) {
  if (!frame.has(ip, 20)) {
    out.fate = PacketFate::IpHeaderCut;
    return out;
  }
  out.protocol = frame.u8(ip + 9);
  out.kind = out.protocol == 6 ? FlowKind::TCPv4 : FlowKind::UDPv4;
  const std::size_t headerLength = static_cast<std::size_t>(frame.u8(ip) & 0x0F) * 4;
  if (headerLength < 20) {
    out.fate = PacketFate::HeaderLengthBelowMinimum;
    return out;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    out.src[i] = frame.u8(ip + 12 + i);
    out.dst[i] = frame.u8(ip + 16 + i);
  }
  out.tos = frame.u8(ip + 1);
  const bool laterFragment = (frame.be16(ip + 6) & 0x1FFF) != 0;
  const std::size_t transport = ip + headerLength;
  out.fate = PacketFate::Aggregated;
  if (laterFragment) return out;
  if (out.protocol == 6 || hasPorts(out.protocol) || out.protocol == 1) {
    const std::size_t needed = out.protocol == 6 ? 14 : 4;
    if (!frame.has(transport, needed)) {
      out.fate = PacketFate::TransportCut;
      return out;
    }
    out.srcPort = frame.be16(transport);
    // ICMP: type and code are the source port; the checksum after them is no port.
    out.dstPort = out.protocol == 1 ? std::uint16_t{0} : frame.be16(transport + 2);
    if (out.protocol == 6) out.tcpFlags = frame.u8(transport + 13);
  }
  return out;
}

Expected expectIPv6(const Bytes& frame, std::size_t ip, Expected out) {
  out.v6 = true;
  if (!frame.has(ip, 40)) {
    out.fate = PacketFate::IpHeaderCut;
    return out;
  }
  out.protocol = frame.u8(ip + 6);
  if (out.protocol != 6 && out.protocol != 17) {
    out.fate = PacketFate::NextHeaderNotAggregated;
    return out;
  }
  out.kind = out.protocol == 6 ? FlowKind::TCPv6 : FlowKind::UDPv6;
  const std::size_t transport = ip + 40;
  if (!frame.has(transport, out.protocol == 6 ? 14 : 4)) {
    out.fate = PacketFate::TransportCut;
    return out;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    out.src[i] = frame.u8(ip + 8 + i);
    out.dst[i] = frame.u8(ip + 24 + i);
  }
  out.tos = static_cast<std::uint8_t>((frame.u8(ip) & 0x0F) << 4 | frame.u8(ip + 1) >> 4);
  out.srcPort = frame.be16(transport);
  out.dstPort = frame.be16(transport + 2);
  if (out.protocol == 6) out.tcpFlags = frame.u8(transport + 13);
  out.fate = PacketFate::Aggregated;
  return out;
}

Expected expect(const Bytes& frame) {
  Expected out;
  if (!frame.has(0, 14)) {
    out.fate = PacketFate::LinkHeaderCut;
    return out;
  }
  std::uint16_t etherType = frame.be16(12);
  std::size_t ip = 14;
  if (etherType == 0x8100) {
    if (!frame.has(14, 4)) {
      out.fate = PacketFate::LinkHeaderCut;
      return out;
    }
    etherType = frame.be16(16);
    ip = 18;
  }
  if (etherType != 0x0800 && etherType != 0x86DD) return out;
  out.ip = true;
  return etherType == 0x0800 ? expectIPv4(frame, ip, out) : expectIPv6(frame, ip, out);
}

std::size_t flowCount(const BatchFlowTables& tables) { return tables.flows(); }

template <typename Table>
const typename Table::value_type& onlyFlow(const Table& table) {
  QVT_FUZZ_CHECK(table.size() == 1);
  return *table.begin();
}

// The one flow of the frame after `copies` copies of it, key and record, against the expectation.
template <typename Key, typename Record>
void checkFlow(const std::pair<Key, Record>& flow, const Expected& expected, const PacketHeader& header,
               std::uint32_t copies) {
  const auto& [key, record] = flow;
  QVT_FUZZ_CHECK(expected.v6 == (sizeof key.srcAddr == 16));
  QVT_FUZZ_CHECK(std::memcmp(&key.srcAddr, expected.src.data(), sizeof key.srcAddr) == 0);
  QVT_FUZZ_CHECK(std::memcmp(&key.dstAddr, expected.dst.data(), sizeof key.dstAddr) == 0);
  QVT_FUZZ_CHECK(key.srcPort == expected.srcPort && key.dstPort == expected.dstPort);
  QVT_FUZZ_CHECK(key.protocol == expected.protocol && record.tos == expected.tos);
  QVT_FUZZ_CHECK(record.packets == copies);
  QVT_FUZZ_CHECK(record.bytes == std::uint64_t{header.len} * copies);  // never wraps
  const PacketTime time{header.tsSec, header.tsUsec};
  QVT_FUZZ_CHECK(record.firstSeen == time && record.lastSeen == time);
  if constexpr (std::is_same_v<Record, TcpFlowRecord>) QVT_FUZZ_CHECK(record.tcpFlags == expected.tcpFlags);
}

void checkTables(const BatchFlowTables& tables, const Expected& expected, const PacketHeader& header,
                 std::uint32_t copies) {
  if (expected.fate != PacketFate::Aggregated) {
    QVT_FUZZ_CHECK(flowCount(tables) == 0);
    return;
  }
  QVT_FUZZ_CHECK(flowCount(tables) == 1);
  visitFlowKind(expected.kind,
                [&](auto kind) { checkFlow(onlyFlow(tables.of<kind.value>()), expected, header, copies); });
}

void checkCounts(const BatchCounts& counts, const Expected& expected, const PacketHeader& header,
                 std::uint64_t copies) {
  QVT_FUZZ_CHECK(counts.packets == copies);
  QVT_FUZZ_CHECK(counts.ipPackets == (expected.ip ? copies : 0));
  QVT_FUZZ_CHECK(counts.bytes == (expected.ip ? copies * header.len : 0));
}

// The kind matters only where the IP header named it.
bool kindKnown(PacketFate fate) {
  return fate == PacketFate::Aggregated || fate == PacketFate::HeaderLengthBelowMinimum ||
         fate == PacketFate::TransportCut;
}

}  // namespace

std::vector<Input> inputsFromCapture(const std::vector<CaptureRecord>& records) {
  std::vector<Input> inputs;
  for (const CaptureRecord& record : records) {
    Input& input = inputs.emplace_back();
    appendBe32(input, record.header.len);
    appendBe32(input, static_cast<std::uint32_t>(record.header.tsSec));
    appendBe32(input, static_cast<std::uint32_t>(record.header.tsUsec));
    input.insert(input.end(), record.bytes.begin(), record.bytes.end());
  }
  return inputs;
}

}  // namespace qvt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvt;
  using namespace qvt::fuzz;
  if (size < kPrefix) return 0;
  PacketHeader header;
  header.len = be32(data);
  header.tsSec = static_cast<std::int32_t>(be32(data + 4));
  header.tsUsec = static_cast<std::int32_t>(be32(data + 8));
  header.caplen = static_cast<std::uint32_t>(size - kPrefix);
  CapturedPacket packet{header, header.caplen > 0 ? data + kPrefix : nullptr, nullptr};

  const Expected expected = expect(Bytes(packet.data, header.caplen));

  // One packet, added at once.
  {
    BatchFlowTables tables;
    BatchCounts counts;
    const PacketVerdict verdict = analysePacket(packet, tables, counts, AggregationGate::Open);
    QVT_FUZZ_CHECK(verdict.fate == expected.fate);
    if (kindKnown(expected.fate)) QVT_FUZZ_CHECK(verdict.kind == expected.kind);
    checkCounts(counts, expected, header, 1);
    QVT_FUZZ_CHECK(counts.fates[static_cast<std::size_t>(expected.fate)] == 1);
    checkTables(tables, expected, header, 1);
  }

  // The same frame over and over, through the batch loop that reads packets ahead of adding them:
  // more copies than it reads ahead, so that every copy after the first finds its flow.
  {
    constexpr std::uint32_t kCopies = 11;
    std::array<CapturedPacket, kCopies> copies;
    for (std::size_t i = 0; i < kCopies; ++i) {
      copies[i] = packet;
      copies[i].next = i + 1 < kCopies ? &copies[i + 1] : nullptr;
    }
    BatchFlowTables tables;
    const std::atomic<bool> running{false};
    const BatchCounts counts = analysePackets(copies.data(), tables, running);
    checkCounts(counts, expected, header, kCopies);
    QVT_FUZZ_CHECK(counts.fates[static_cast<std::size_t>(expected.fate)] == kCopies);
    checkTables(tables, expected, header, kCopies);
  }

  // Once the run stops, the frame is still counted and no table changes.
  {
    BatchFlowTables tables;
    BatchCounts counts;
    const PacketVerdict verdict = analysePacket(packet, tables, counts, AggregationGate::Closed);
    checkCounts(counts, expected, header, 1);
    QVT_FUZZ_CHECK(flowCount(tables) == 0);
    const bool reachesGate =
        expected.ip && expected.fate != PacketFate::IpHeaderCut && expected.fate != PacketFate::NextHeaderNotAggregated;
    QVT_FUZZ_CHECK(reachesGate ? verdict.fate == PacketFate::Stopped : verdict.fate == expected.fate);
  }
  return 0;
}
