// Flow tables: open-addressing hash maps from flow key to record, one per flow kind.
#pragma once

#include <tsl/robin_map.h>

#include "flow/flow_key.hpp"
#include "flow/flow_record.hpp"

namespace qvt {

enum class FlowKind { TCPv4 = 0, UDPv4 = 1, TCPv6 = 2, UDPv6 = 3 };
inline constexpr int kFlowKindCount = 4;

template <typename Key, typename Record>
using FlowTable = tsl::robin_map<Key, Record, FlowKeyHash>;

using TcpV4FlowTable = FlowTable<FlowKeyV4, TcpFlowRecord>;
using UdpV4FlowTable = FlowTable<FlowKeyV4, UdpFlowRecord>;
using TcpV6FlowTable = FlowTable<FlowKeyV6, TcpFlowRecord>;
using UdpV6FlowTable = FlowTable<FlowKeyV6, UdpFlowRecord>;

// The four tables an analyser fills for one batch, in kind order.
struct BatchFlowTables {
  TcpV4FlowTable tcpV4;
  UdpV4FlowTable udpV4;
  TcpV6FlowTable tcpV6;
  UdpV6FlowTable udpV6;
};

}  // namespace qvt
