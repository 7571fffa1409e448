#include "flow/hand_over.hpp"

namespace qvt {

void HashMapGrouperSender::handOverTables(BatchFlowTables&& tables) {
  {
    std::lock_guard lock(kindLocks[0]);
    tcpV4Slots.push_back(std::move(tables.tcpV4));
  }
  {
    std::lock_guard lock(kindLocks[1]);
    udpV4Slots.push_back(std::move(tables.udpV4));
  }
  {
    std::lock_guard lock(kindLocks[2]);
    tcpV6Slots.push_back(std::move(tables.tcpV6));
  }
  {
    std::lock_guard lock(kindLocks[3]);
    udpV6Slots.push_back(std::move(tables.udpV6));
  }
}

void HashMapGrouperSender::addCounts(std::uint64_t packets, std::uint64_t ipPackets, std::uint64_t bytes) {
  std::lock_guard lock(statsLock);
  totals.totc += packets;
  totals.ipc += ipPackets;
  totals.totalBytes += bytes;
}

namespace {
template <typename Table>
std::vector<Table> takeSlots(std::mutex& kindLock, std::vector<Table>& slots) {
  std::vector<Table> taken;
  std::lock_guard lock(kindLock);
  taken.swap(slots);
  return taken;
}
}  // namespace

std::vector<TcpV4FlowTable> HashMapGrouperSender::takeTableSlotsTCPv4() { return takeSlots(kindLocks[0], tcpV4Slots); }
std::vector<UdpV4FlowTable> HashMapGrouperSender::takeTableSlotsUDPv4() { return takeSlots(kindLocks[1], udpV4Slots); }
std::vector<TcpV6FlowTable> HashMapGrouperSender::takeTableSlotsTCPv6() { return takeSlots(kindLocks[2], tcpV6Slots); }
std::vector<UdpV6FlowTable> HashMapGrouperSender::takeTableSlotsUDPv6() { return takeSlots(kindLocks[3], udpV6Slots); }

}  // namespace qvt
