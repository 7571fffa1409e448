#include "flow/packet_analysis.hpp"

#include <algorithm>

#include "flow/flow_aggregators.hpp"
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
// How far ahead of the packet being read its record and first bytes are prefetched.
constexpr std::size_t kPrefetchAhead = 2;

// One packet, read and keyed, waiting to be added to its table.
struct PendingPacket {
  PacketVerdict verdict;
  std::size_t hash = 0;
  FlowUpdateV4 v4;
  FlowUpdateV6 v6;
};

template <typename Table, typename Update>
void keyed(const Table& table, const Update& update, std::size_t& hash) {
  hash = table.hash_function()(update.key);
  prefetchBucket(table, hash);
}

PacketVerdict readIPv4(const FrameReader& frame, std::size_t ipOffset, bool tagged, const PacketHeader& header,
                       const BatchFlowTables& tables, AggregationGate gate, PendingPacket& pending) {
  const auto ip = frame.header<kIPv4FixedHeaderLength>(ipOffset);
  if (!ip) return {PacketFate::IpHeaderCut, FlowKind::UDPv4};
  const bool tcp = ip->u8<9>() == ipproto::kTcp;
  const FlowKind kind = tcp ? FlowKind::TCPv4 : FlowKind::UDPv4;
  if (gate == AggregationGate::Closed) return {PacketFate::Stopped, kind};
  const IPv4PacketInfo info{*ip, PacketTime{header.tsSec, header.tsUsec}, header.len, tagged, frame};
  const PacketFate fate = tcp ? readFlowTCPv4(info, pending.v4) : readFlowUDPv4(info, pending.v4);
  if (fate == PacketFate::Aggregated) {
    if (tcp) {
      keyed(tables.tcpV4, pending.v4, pending.hash);
    } else {
      keyed(tables.udpV4, pending.v4, pending.hash);
    }
  }
  return {fate, kind};
}

PacketVerdict readIPv6(const FrameReader& frame, std::size_t ipOffset, bool tagged, const PacketHeader& header,
                       const BatchFlowTables& tables, AggregationGate gate, PendingPacket& pending) {
  const auto ip = frame.header<kIPv6FixedHeaderLength>(ipOffset);
  if (!ip) return {PacketFate::IpHeaderCut, FlowKind::UDPv6};
  const std::uint8_t nextHeader = ip->u8<6>();
  if (nextHeader != ipproto::kTcp && nextHeader != ipproto::kUdp) {
    return {PacketFate::NextHeaderNotAggregated, FlowKind::UDPv6};
  }
  const bool tcp = nextHeader == ipproto::kTcp;
  const FlowKind kind = tcp ? FlowKind::TCPv6 : FlowKind::UDPv6;
  if (gate == AggregationGate::Closed) return {PacketFate::Stopped, kind};
  const IPv6PacketInfo info{*ip, PacketTime{header.tsSec, header.tsUsec}, header.len, tagged, frame};
  const PacketFate fate = tcp ? readFlowTCPv6(info, pending.v6) : readFlowUDPv6(info, pending.v6);
  if (fate == PacketFate::Aggregated) {
    if (tcp) {
      keyed(tables.tcpV6, pending.v6, pending.hash);
    } else {
      keyed(tables.udpV6, pending.v6, pending.hash);
    }
  }
  return {fate, kind};
}

// Counts the packet, classifies it by its link and IP headers, reads its flow and starts loading
// the bucket the flow's key will probe.
void readPacket(const CapturedPacket& packet, const BatchFlowTables& tables, BatchCounts& counts, AggregationGate gate,
                PendingPacket& pending) {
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
                        ? readIPv4(frame, ipOffset, tagged, packet.header, tables, gate, pending)
                        : readIPv6(frame, ipOffset, tagged, packet.header, tables, gate, pending);
}

void completePacket(const PendingPacket& pending, BatchFlowTables& tables, BatchCounts& counts) {
  ++counts.fates[static_cast<std::size_t>(pending.verdict.fate)];
  if (pending.verdict.fate != PacketFate::Aggregated) return;
  switch (pending.verdict.kind) {
    case FlowKind::TCPv4:
      addToFlowTable(tables.tcpV4, pending.v4, pending.hash);
      break;
    case FlowKind::UDPv4:
      addToFlowTable(tables.udpV4, pending.v4, pending.hash);
      break;
    case FlowKind::TCPv6:
      addToFlowTable(tables.tcpV6, pending.v6, pending.hash);
      break;
    case FlowKind::UDPv6:
      addToFlowTable(tables.udpV6, pending.v6, pending.hash);
      break;
  }
}

AggregationGate gateOf(const std::atomic<bool>& stopPacketCapture) {
  // Relaxed: the flag guards no data, it only closes the tables to further packets.
  return stopPacketCapture.load(std::memory_order_relaxed) ? AggregationGate::Closed : AggregationGate::Open;
}

}  // namespace

PacketVerdict analysePacket(const CapturedPacket& packet, BatchFlowTables& tables, BatchCounts& counts,
                            AggregationGate gate) {
  PendingPacket pending;
  readPacket(packet, tables, counts, gate, pending);
  completePacket(pending, tables, counts);
  return pending.verdict;
}

// Packets are added to their tables in capture order, kReadAhead packets after they were read:
// by then the bucket of each has had time to arrive in the cache.
BatchCounts analysePackets(const CapturedPacket* first, BatchFlowTables& tables,
                           const std::atomic<bool>& stopPacketCapture) {
  BatchCounts counts;
  PendingPacket pending[kReadAhead];
  StreamAheadPrefetcher stream;
  const CapturedPacket* prefetching = first;
  for (std::size_t i = 0; i < kPrefetchAhead && prefetching != nullptr; ++i) prefetching = prefetching->next;
  std::size_t read = 0;
  for (const CapturedPacket* packet = first; packet != nullptr; packet = packet->next, ++read) {
    stream.passing(packet);
    // Where a packet's bytes lie elsewhere than after its record.
    if (prefetching != nullptr) {
      prefetchForRead(prefetching->data);
      prefetching = prefetching->next;
    }
    PendingPacket& slot = pending[read % kReadAhead];
    if (read >= kReadAhead) completePacket(slot, tables, counts);
    readPacket(*packet, tables, counts, gateOf(stopPacketCapture), slot);
  }
  for (std::size_t done = read > kReadAhead ? read - kReadAhead : 0; done < read; ++done) {
    completePacket(pending[done % kReadAhead], tables, counts);
  }
  return counts;
}

void TableSizer::reserve(BatchFlowTables& tables, std::size_t batchPackets) const {
  // A batch cannot hold more flows than packets; an eighth more than last time absorbs the usual
  // drift from batch to batch without a rehash.
  auto expected = [&](FlowKind kind) {
    const std::size_t previous = previousFlows[static_cast<std::size_t>(kind)];
    return std::min(batchPackets, previous + previous / 8);
  };
  if (const std::size_t n = expected(FlowKind::TCPv4)) tables.tcpV4.reserve(n);
  if (const std::size_t n = expected(FlowKind::UDPv4)) tables.udpV4.reserve(n);
  if (const std::size_t n = expected(FlowKind::TCPv6)) tables.tcpV6.reserve(n);
  if (const std::size_t n = expected(FlowKind::UDPv6)) tables.udpV6.reserve(n);
}

void TableSizer::learn(const BatchFlowTables& tables) {
  previousFlows = {tables.tcpV4.size(), tables.udpV4.size(), tables.tcpV6.size(), tables.udpV6.size()};
}

}  // namespace qvt
