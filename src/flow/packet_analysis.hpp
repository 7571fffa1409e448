// Reading one batch: every packet is classified from its link and IP headers, counted, and added
// to the table of its kind.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "capture/packet_batch.hpp"
#include "flow/flow_kinds.hpp"
#include "flow/packet_fate.hpp"

namespace qvt {

struct PacketVerdict {
  PacketFate fate = PacketFate::NotIp;
  FlowKind kind = FlowKind::TCPv4;  // the table the packet was meant for; only for IP packets
};

// Open while the run goes on; closed once its stop flag is set, and then no table changes.
enum class AggregationGate : std::uint8_t { Open, Closed };

// What a flow's bytes count: every frame's length on the wire, or its IP packet's length (header
// and payload, as the IP header states it), the octets that routers and collectors count.
enum class FlowBytes : std::uint8_t { Wire, Ip };

// The rules of the run's layout: what the bytes count, and whether IPv6 other than TCP and UDP
// makes flows (of the OtherV6 kind) or is only counted.
struct AnalysisRules {
  FlowBytes flowBytes = FlowBytes::Wire;
  bool everyIpv6 = false;
};
// The standard layout's: IP bytes, every IPv6 flow.
inline constexpr AnalysisRules kStandardRules{FlowBytes::Ip, true};

struct BatchCounts {
  std::uint64_t packets = 0;    // every packet
  std::uint64_t ipPackets = 0;  // EtherType IPv4 or IPv6, whatever became of them
  std::uint64_t bytes = 0;      // wire bytes of those IP packets, whatever the flows count
  // Per fate, for tests and figures; never logged per packet.
  std::array<std::uint64_t, kPacketFateCount> fates{};
};

// Counts one packet and adds it to the table of its kind.
PacketVerdict analysePacket(const CapturedPacket& packet, BatchFlowTables& tables, BatchCounts& counts,
                            AggregationGate gate, AnalysisRules rules = {});

// Up to `maxPackets` packets of the list from `first` on, in capture order, counted into
// `counts`; returns the packet after the last one read (null at the end of the list). The stop
// flag is looked at for every packet.
const CapturedPacket* analysePackets(const CapturedPacket* first, std::size_t maxPackets, BatchFlowTables& tables,
                                     BatchCounts& counts, const std::atomic<bool>& stopPacketCapture,
                                     AnalysisRules rules = {});
// Every packet of the list from `first` on.
BatchCounts analysePackets(const CapturedPacket* first, BatchFlowTables& tables,
                           const std::atomic<bool>& stopPacketCapture, AnalysisRules rules = {});
inline BatchCounts analyseBatch(const PacketBatch& batch, BatchFlowTables& tables,
                                const std::atomic<bool>& stopPacketCapture, AnalysisRules rules = {}) {
  return analysePackets(batch.first, tables, stopPacketCapture, rules);
}

// Sizes a batch's tables before they fill, from what the thread's previous batch needed: a table
// that starts near its final size does not rehash while filling, and one that starts much larger
// than it needs wastes memory for as long as the sender keeps it.
class TableSizer {
 public:
  void reserve(BatchFlowTables& tables, std::size_t batchPackets) const;
  void learn(const BatchFlowTables& tables);

 private:
  std::array<std::size_t, kFlowKindCount> previousFlows{};
};

}  // namespace qvt
