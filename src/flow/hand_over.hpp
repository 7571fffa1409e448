// Where analysers leave their finished tables and counts, and the sender takes them.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "capture/capture_stats.hpp"
#include "flow/flow_table.hpp"

namespace qvt {

struct PacketCounts {
  std::uint64_t totc = 0;        // packets
  std::uint64_t ipc = 0;         // IPv4 and IPv6 packets among them
  std::uint64_t totalBytes = 0;  // wire bytes of those IP packets
};

class HashMapGrouperSender {
 public:
  // Analyser side, once per batch: takes the four tables, empty or not, kind by kind.
  void handOverTables(BatchFlowTables&& tables);
  void addCounts(std::uint64_t packets, std::uint64_t ipPackets, std::uint64_t bytes);

  // Sender side, once per kind per cycle: every table handed over since the last take, in
  // hand-over order (empty when nothing was handed over). Tables handed over afterwards go to
  // the next take.
  std::vector<TcpV4FlowTable> takeTableSlotsTCPv4();
  std::vector<UdpV4FlowTable> takeTableSlotsUDPv4();
  std::vector<TcpV6FlowTable> takeTableSlotsTCPv6();
  std::vector<UdpV6FlowTable> takeTableSlotsUDPv6();

  // Runs `step(counts)` under statsLock; the step may log and reset the counts.
  template <typename Step>
  void withStatsLocked(Step step) {
    std::lock_guard lock(statsLock);  // guards totals
    step(totals);
  }

  // Touched by the sender's cycle only.
  CaptureStatsRecord lastCaptureStats;
  CaptureStatsRecord captureStats;

 private:
  std::mutex kindLocks[kFlowKindCount];  // in kind order; each guards its kind's slots
  std::mutex statsLock;                  // guards totals
  std::vector<TcpV4FlowTable> tcpV4Slots;
  std::vector<UdpV4FlowTable> udpV4Slots;
  std::vector<TcpV6FlowTable> tcpV6Slots;
  std::vector<UdpV6FlowTable> udpV6Slots;
  PacketCounts totals;
};

}  // namespace qvt
