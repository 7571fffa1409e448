#include "flow/packet_analysis.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "flow/flow_aggregators.hpp"
#include "flow/flow_kinds.hpp"
#include "flow/frame_reader.hpp"
#include "flow/packet_info.hpp"
#include "flow/prefetch.hpp"

namespace qvt {
namespace {

constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;

// Packets read ahead of the one being added to its table: enough to cover the cache miss of a
// bucket lookup with the work on the packets in between.
constexpr std::size_t kReadAhead = 8;
// How far ahead of the packet being read its first bytes are prefetched: a replayed packet lies
// in the block it was read into, away from its record, and comes from memory or another core's
// cache, so a few packets' work does not cover the wait.
constexpr std::size_t kPrefetchAhead = 8;
// The bytes that classifying and keying a frame reads: its link, IP and transport headers, which
// start anywhere in a line.
constexpr std::size_t kHeaderBytesPrefetched = 64;

// One packet, read and keyed, waiting to be added to its table.
struct PendingPacket {
  PacketVerdict verdict;
  std::size_t hash = 0;
  FlowUpdateV4 v4;
  FlowUpdateV6 v6;
};

// The packet's update of kind K's key, const or not as the packet is.
template <FlowKind K, typename Pending>
auto& updateOf(Pending& pending) {
  if constexpr (std::is_same_v<typename FlowKindRow<K>::Key, FlowKeyV4>) {
    return pending.v4;
  } else {
    return pending.v6;
  }
}

// Reads the packet's flow and starts loading the bucket its key will probe.
template <FlowKind K>
PacketFate readKeyed(const typename FlowKindRow<K>::PacketInfo& info, const BatchFlowTables& tables,
                     PendingPacket& pending) {
  auto& update = updateOf<K>(pending);
  const PacketFate fate = FlowKindRow<K>::readFlow(info, update);
  if (fate == PacketFate::Aggregated) {
    const auto& table = tables.of<K>();
    pending.hash = table.hash_function()(update.key);
    prefetchBucket(table, pending.hash);
  }
  return fate;
}

// The length of the IP packet at `ipOffset` of a frame of `wireLength` bytes, as its header states
// it (`stated`, with the header bytes it leaves out). A header that leaves the length open (0:
// an IPv6 jumbogram, a segment the capturing host's offload had still to cut) or states less
// than its own fixed header counts the frame from the IP header on.
std::uint32_t ipLength(std::uint32_t stated, std::uint32_t fixedHeader, std::uint32_t wireLength,
                       std::size_t ipOffset) {
  if (stated >= fixedHeader) return stated;
  return wireLength > ipOffset ? wireLength - static_cast<std::uint32_t>(ipOffset) : 0;
}

PacketVerdict readIPv4(const FrameReader& frame, std::size_t ipOffset, bool tagged, const PacketHeader& header,
                       const BatchFlowTables& tables, AggregationGate gate, AnalysisRules rules,
                       PendingPacket& pending) {
  const FlowBytes flowBytes = rules.flowBytes;
  const auto ip = frame.header<kIPv4FixedHeaderLength>(ipOffset);
  if (!ip) return {PacketFate::IpHeaderCut, FlowKind::UDPv4};
  const bool tcp = ip->u8<9>() == ipproto::kTcp;
  const FlowKind kind = tcp ? FlowKind::TCPv4 : FlowKind::UDPv4;
  if (gate == AggregationGate::Closed) return {PacketFate::Stopped, kind};
  const std::uint32_t length =
      flowBytes == FlowBytes::Ip ? ipLength(ip->be16<2>(), kIPv4FixedHeaderLength, header.len, ipOffset) : header.len;
  const IPv4PacketInfo info{*ip, PacketTime{header.tsSec, header.tsUsec}, length, tagged, frame};
  const PacketFate fate =
      tcp ? readKeyed<FlowKind::TCPv4>(info, tables, pending) : readKeyed<FlowKind::UDPv4>(info, tables, pending);
  return {fate, kind};
}

PacketVerdict readIPv6(const FrameReader& frame, std::size_t ipOffset, bool tagged, const PacketHeader& header,
                       const BatchFlowTables& tables, AggregationGate gate, AnalysisRules rules,
                       PendingPacket& pending) {
  const FlowBytes flowBytes = rules.flowBytes;
  const auto ip = frame.header<kIPv6FixedHeaderLength>(ipOffset);
  if (!ip) return {PacketFate::IpHeaderCut, FlowKind::UDPv6};
  const std::uint8_t nextHeader = ip->u8<6>();
  const bool tcp = nextHeader == ipproto::kTcp;
  const bool other = !tcp && nextHeader != ipproto::kUdp;
  if (other && !rules.everyIpv6) return {PacketFate::NextHeaderNotAggregated, FlowKind::UDPv6};
  const FlowKind kind = tcp ? FlowKind::TCPv6 : other ? FlowKind::OtherV6 : FlowKind::UDPv6;
  if (gate == AggregationGate::Closed) return {PacketFate::Stopped, kind};
  // The payload length leaves out the fixed header; a jumbogram's 0 leaves it all out.
  const std::uint32_t payload = ip->be16<4>();
  const std::uint32_t length =
      flowBytes == FlowBytes::Ip
          ? ipLength(payload == 0 ? 0 : payload + kIPv6FixedHeaderLength, kIPv6FixedHeaderLength, header.len, ipOffset)
          : header.len;
  const IPv6PacketInfo info{*ip, PacketTime{header.tsSec, header.tsUsec}, length, tagged, frame};
  PacketFate fate = PacketFate::Aggregated;
  visitFlowKind(kind, [&](auto row) {
    if constexpr (std::is_same_v<typename FlowKindRow<row.value>::PacketInfo, IPv6PacketInfo>) {
      fate = readKeyed<row.value>(info, tables, pending);
    }
  });
  return {fate, kind};
}

// Counts the packet, classifies it by its link and IP headers, reads its flow and starts loading
// the bucket the flow's key will probe.
void readPacket(const CapturedPacket& packet, const BatchFlowTables& tables, BatchCounts& counts, AggregationGate gate,
                AnalysisRules rules, PendingPacket& pending) {
  ++counts.packets;
  const FrameReader frame(packet.data, packet.header.caplen);

  // The link type is not examined: every frame is read as Ethernet II with at most one tag.
  const auto ethernet = frame.header<kEthernetHeaderLength>(0);
  if (!ethernet) {
    pending.verdict = {PacketFate::LinkHeaderCut, FlowKind::TCPv4};
    return;
  }
  std::size_t ipOffset = kEthernetHeaderLength;
  bool tagged = false;
  std::uint16_t etherType = ethernet->be16<12>();
  if (etherType == kEtherTypeVlan) {
    // The inner EtherType ends the tag; a second tag is not looked into.
    const auto tag = frame.header<kVlanTagLength>(kEthernetHeaderLength);
    if (!tag) {
      pending.verdict = {PacketFate::LinkHeaderCut, FlowKind::TCPv4};
      return;
    }
    etherType = tag->be16<2>();
    tagged = true;
    ipOffset += kVlanTagLength;
  }
  if (etherType != kEtherTypeIPv4 && etherType != kEtherTypeIPv6) {
    pending.verdict = {PacketFate::NotIp, FlowKind::TCPv4};
    return;
  }
  ++counts.ipPackets;
  counts.bytes += packet.header.len;
  pending.verdict = etherType == kEtherTypeIPv4
                        ? readIPv4(frame, ipOffset, tagged, packet.header, tables, gate, rules, pending)
                        : readIPv6(frame, ipOffset, tagged, packet.header, tables, gate, rules, pending);
}

void completePacket(const PendingPacket& pending, BatchFlowTables& tables, BatchCounts& counts) {
  ++counts.fates[static_cast<std::size_t>(pending.verdict.fate)];
  if (pending.verdict.fate != PacketFate::Aggregated) return;
  visitFlowKind(pending.verdict.kind, [&](auto kind) {
    addToFlowTable(tables.of<kind.value>(), updateOf<kind.value>(pending), pending.hash);
  });
}

AggregationGate gateOf(const std::atomic<bool>& stopPacketCapture) {
  // Relaxed: the flag guards no data, it only closes the tables to further packets.
  return stopPacketCapture.load(std::memory_order_relaxed) ? AggregationGate::Closed : AggregationGate::Open;
}

}  // namespace

PacketVerdict analysePacket(const CapturedPacket& packet, BatchFlowTables& tables, BatchCounts& counts,
                            AggregationGate gate, AnalysisRules rules) {
  PendingPacket pending;
  readPacket(packet, tables, counts, gate, rules, pending);
  completePacket(pending, tables, counts);
  return pending.verdict;
}

// Packets are added to their tables in capture order, kReadAhead packets after they were read:
// by then the bucket of each has had time to arrive in the cache.
const CapturedPacket* analysePackets(const CapturedPacket* first, std::size_t maxPackets, BatchFlowTables& tables,
                                     BatchCounts& counts, const std::atomic<bool>& stopPacketCapture,
                                     AnalysisRules rules) {
  PendingPacket pending[kReadAhead];
  StreamAheadPrefetcher stream;
  const CapturedPacket* prefetching = first;
  for (std::size_t i = 0; i < kPrefetchAhead && prefetching != nullptr; ++i) prefetching = prefetching->next;
  std::size_t read = 0;
  const CapturedPacket* packet = first;
  for (; packet != nullptr && read < maxPackets; packet = packet->next, ++read) {
    stream.passing(packet);
    // Where a packet's bytes lie elsewhere than after its record.
    if (prefetching != nullptr) {
      if (prefetching->data != nullptr) {
        prefetchForRead(prefetching->data);
        // An address only prefetched, never read: it may lie past a short frame's bytes.
        const auto next = reinterpret_cast<std::uintptr_t>(prefetching->data) + kHeaderBytesPrefetched;  // NOLINT
        prefetchForRead(reinterpret_cast<const void*>(next));  // NOLINT: never dereferenced
      }
      prefetching = prefetching->next;
    }
    PendingPacket& slot = pending[read % kReadAhead];
    if (read >= kReadAhead) completePacket(slot, tables, counts);
    readPacket(*packet, tables, counts, gateOf(stopPacketCapture), rules, slot);
  }
  for (std::size_t done = read > kReadAhead ? read - kReadAhead : 0; done < read; ++done) {
    completePacket(pending[done % kReadAhead], tables, counts);
  }
  return packet;
}

BatchCounts analysePackets(const CapturedPacket* first, BatchFlowTables& tables,
                           const std::atomic<bool>& stopPacketCapture, AnalysisRules rules) {
  BatchCounts counts;
  analysePackets(first, std::numeric_limits<std::size_t>::max(), tables, counts, stopPacketCapture, rules);
  return counts;
}

void TableSizer::reserve(BatchFlowTables& tables, std::size_t batchPackets) const {
  // A batch cannot hold more flows than packets; an eighth more than last time absorbs the usual
  // drift from batch to batch without a rehash.
  auto expected = [&](FlowKind kind) {
    const std::size_t previous = previousFlows[static_cast<std::size_t>(kind)];
    return std::min(batchPackets, previous + previous / 8);
  };
  tables.forEach([&](auto kind, auto& table) {
    if (const std::size_t n = expected(kind.value)) table.reserve(n);
  });
}

void TableSizer::learn(const BatchFlowTables& tables) {
  tables.forEach(
      [&](auto kind, const auto& table) { previousFlows[static_cast<std::size_t>(kind.value)] = table.size(); });
}

}  // namespace qvt
