// The flow kinds, one row each: the key, record, batch table and merged table of the kind, the
// packets it takes and the function that reads a packet's flow. Code that does the same for every
// kind is written once over these rows, in kind order; a kind is one row here.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "flow/flow_aggregators.hpp"
#include "flow/flow_table.hpp"
#include "flow/merged_flow_table.hpp"
#include "flow/packet_info.hpp"
#include "flow/partitioned_flow_table.hpp"

namespace qvt {

// A row: the kind's name, key and record, the packets it reads from, and its reader; its tables
// follow.
template <const char* Name, typename KeyType, typename RecordType, typename PacketInfoType, auto ReadFlow>
struct FlowKindRowOf {
  static constexpr const char* name = Name;
  using Key = KeyType;
  using Record = RecordType;
  using Table = FlowTable<Key, Record>;
  using Merged = PartitionedFlowTable<Key, Record>;
  using PacketInfo = PacketInfoType;
  static constexpr auto readFlow = ReadFlow;
};

namespace kind_name {
inline constexpr char kTCPv4[] = "TCPv4", kUDPv4[] = "UDPv4", kTCPv6[] = "TCPv6", kUDPv6[] = "UDPv6",
                      kOtherV6[] = "OtherV6";
}

template <FlowKind K>
struct FlowKindRow;
template <>
struct FlowKindRow<FlowKind::TCPv4>
    : FlowKindRowOf<kind_name::kTCPv4, FlowKeyV4, TcpFlowRecord, IPv4PacketInfo, readFlowTCPv4> {};
template <>
struct FlowKindRow<FlowKind::UDPv4>
    : FlowKindRowOf<kind_name::kUDPv4, FlowKeyV4, UdpFlowRecord, IPv4PacketInfo, readFlowUDPv4> {};
template <>
struct FlowKindRow<FlowKind::TCPv6>
    : FlowKindRowOf<kind_name::kTCPv6, FlowKeyV6, TcpFlowRecord, IPv6PacketInfo, readFlowTCPv6> {};
template <>
struct FlowKindRow<FlowKind::UDPv6>
    : FlowKindRowOf<kind_name::kUDPv6, FlowKeyV6, UdpFlowRecord, IPv6PacketInfo, readFlowUDPv6> {};
template <>
struct FlowKindRow<FlowKind::OtherV6>
    : FlowKindRowOf<kind_name::kOtherV6, FlowKeyV6, UdpFlowRecord, IPv6PacketInfo, readFlowOtherV6> {};

template <FlowKind K>
using FlowTableOf = typename FlowKindRow<K>::Table;
template <FlowKind K>
using MergedTableOf = typename FlowKindRow<K>::Merged;
template <FlowKind K>
using FlowKindConstant = std::integral_constant<FlowKind, K>;

// `visit(FlowKindConstant<K>{})` for every kind, in kind order.
template <typename Visit>
void forEachFlowKind(Visit&& visit) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (visit(FlowKindConstant<static_cast<FlowKind>(I)>{}), ...); }
  (std::make_index_sequence<kFlowKindCount>{});
}

// The hand-over store keeps tables in growing vectors: a move that could throw would make the
// vector copy every table when it grows.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
  return (std::is_nothrow_move_constructible_v<FlowTableOf<static_cast<FlowKind>(I)>> && ...);
}(std::make_index_sequence<kFlowKindCount>{}));

// `visit(FlowKindConstant<K>{})` for the kind `kind`: a kind known only at run time reaches code
// written for its row.
// A switch, as the analyser's hot path needs it: one jump, not a compare per kind (the compiler
// names a kind that has no case).
template <typename Visit>
void visitFlowKind(FlowKind kind, Visit&& visit) {
  switch (kind) {
    case FlowKind::TCPv4:
      visit(FlowKindConstant<FlowKind::TCPv4>{});
      break;
    case FlowKind::UDPv4:
      visit(FlowKindConstant<FlowKind::UDPv4>{});
      break;
    case FlowKind::TCPv6:
      visit(FlowKindConstant<FlowKind::TCPv6>{});
      break;
    case FlowKind::UDPv6:
      visit(FlowKindConstant<FlowKind::UDPv6>{});
      break;
    case FlowKind::OtherV6:
      visit(FlowKindConstant<FlowKind::OtherV6>{});
      break;
  }
}

// One `Of<K>` per kind, in kind order.
template <template <FlowKind> class Of, typename = std::make_index_sequence<kFlowKindCount>>
class PerFlowKind;
template <template <FlowKind> class Of, std::size_t... I>
class PerFlowKind<Of, std::index_sequence<I...>> {
 public:
  template <FlowKind K>
  Of<K>& of() {
    return std::get<static_cast<std::size_t>(K)>(items_);
  }
  template <FlowKind K>
  const Of<K>& of() const {
    return std::get<static_cast<std::size_t>(K)>(items_);
  }
  // `visit(FlowKindConstant<K>{}, item)` for every kind, in kind order.
  template <typename Visit>
  void forEach(Visit&& visit) {
    (visit(FlowKindConstant<static_cast<FlowKind>(I)>{}, std::get<I>(items_)), ...);
  }
  template <typename Visit>
  void forEach(Visit&& visit) const {
    (visit(FlowKindConstant<static_cast<FlowKind>(I)>{}, std::get<I>(items_)), ...);
  }

 private:
  std::tuple<Of<static_cast<FlowKind>(I)>...> items_;
};

// The tables an analyser fills for one batch, one per kind.
struct BatchFlowTables : PerFlowKind<FlowTableOf> {
  BatchFlowTables() {
    forEach([](auto, auto& table) { table.max_load_factor(kBatchTableLoadFactor); });
  }
  std::size_t flows() const {
    std::size_t flows = 0;
    forEach([&](auto, const auto& table) { flows += table.size(); });
    return flows;
  }
};

// One cycle's merged tables, one per kind.
using MergedFlowTables = PerFlowKind<MergedTableOf>;

// Reading and adding in one, one packet at a time.
template <FlowKind K>
PacketFate aggregate(const typename FlowKindRow<K>::PacketInfo& info, FlowTableOf<K>& table) {
  FlowUpdate<typename FlowKindRow<K>::Key> update;
  const PacketFate fate = FlowKindRow<K>::readFlow(info, update);
  if (fate == PacketFate::Aggregated) addToFlowTable(table, update, table.hash_function()(update.key));
  return fate;
}

}  // namespace qvt
