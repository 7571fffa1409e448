// Merging the records of one flow from two tables into one.
#pragma once

#include "flow/flow_record.hpp"

namespace qvt {

// Adds `incoming` to `kept`, a record of the same key. Tables reach the sender in the order
// analysers finish their batches, not in time order, so the times are the earlier first and the
// later last of the two rather than those of either record, and the tos is that of the earlier
// first packet.
inline void mergeFlowRecord(UdpFlowRecord& kept, const UdpFlowRecord& incoming) {
  kept.bytes += incoming.bytes;
  kept.packets += incoming.packets;
  takeEarlierFirstPacket(kept, incoming.firstSeen, incoming.tos);
  if (kept.lastSeen < incoming.lastSeen) kept.lastSeen = incoming.lastSeen;
}

inline void mergeFlowRecord(TcpFlowRecord& kept, const TcpFlowRecord& incoming) {
  mergeFlowRecord(static_cast<UdpFlowRecord&>(kept), static_cast<const UdpFlowRecord&>(incoming));
  kept.tcpFlags = static_cast<std::uint8_t>(kept.tcpFlags | incoming.tcpFlags);
}

}  // namespace qvt
