// Runs one capture file through parsing, aggregation and the hand-over store, and prints the
// totals and the merged per-flow records, in the text the Python oracle prints.
//
// Usage: qvt_flow_totals_dump CAPTURE PACKETS_PER_BATCH [ip]   (0: the whole file is one batch;
// ip: the standard layout's flows, which count their IP packets' lengths and take every IPv6 flow)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fenced_packets.hpp"
#include "flow/hand_over.hpp"
#include "flow/packet_analysis.hpp"
#include "flow_text.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "ip")) {
    std::cerr << "usage: " << argv[0] << " CAPTURE PACKETS_PER_BATCH [ip]\n";
    return 2;
  }
  // "ip": the standard layout's rules, IP bytes and every IPv6 flow.
  const qvt::AnalysisRules rules = argc == 4 ? qvt::kStandardRules : qvt::AnalysisRules{};
  std::string error;
  const std::unique_ptr<qvt::test::FencedPackets> packets = qvt::test::readCaptureFile(argv[1], error);
  if (!packets) {
    std::cerr << argv[1] << ": " << error << "\n";
    return 1;
  }
  // A read error ends the packets where it happened, as it would end a live capture.
  if (!error.empty()) std::cerr << argv[1] << ": " << error << "\n";

  const std::size_t requested = std::strtoul(argv[2], nullptr, 10);
  const std::size_t perBatch = requested == 0 ? packets->size() : requested;
  qvt::HashMapGrouperSender grouper;
  qvt::TableSizer sizer;
  const std::atomic<bool> stop{false};
  for (std::size_t begin = 0; begin < packets->size(); begin += perBatch) {
    const std::size_t end = std::min(packets->size(), begin + perBatch);
    qvt::BatchFlowTables tables;
    sizer.reserve(tables, end - begin);
    const qvt::BatchCounts counts = qvt::analysePackets(packets->link(begin, end), tables, stop, rules);
    sizer.learn(tables);
    grouper.handOverTables(std::move(tables));
    grouper.addCounts(counts.packets, counts.ipPackets, counts.bytes);
  }

  grouper.withStatsLocked([](qvt::PacketCounts& totals) {
    std::cout << "packets " << totals.totc << " ip " << totals.ipc << " bytes " << totals.totalBytes << "\n";
  });
  for (const std::string& line : qvt::test::flowLines(qvt::test::takeAndMerge(grouper))) std::cout << line << "\n";
  return 0;
}
