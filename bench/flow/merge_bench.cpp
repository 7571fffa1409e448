// The merge of a cycle at scale: tables of one second's flows, as the analysers hand them over,
// merged one after another into the cycle's table. The keys of every table are drawn at random
// from one pool, as flows that last longer than a second are seen again in later tables. Prints
// ns per merged record for a few pool sizes; not a test.
//
//   qvt_merge_bench [PACKETS_PER_TABLE [TABLES [POOL ...]]]   (defaults: 200000 50 100000 1000000 4400000)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "flow/flow_grouping.hpp"
#include "flow/flow_kinds.hpp"

namespace qvt {
namespace {

FlowKeyV4 keyOf(std::uint32_t i) {
  return makeFlowKeyV4(0x0A000000u + (i >> 8), static_cast<std::uint16_t>(1024 + (i & 0xFF)), 0x010200C0u, 443, 6);
}

double nsPerRecord(std::size_t perTable, std::size_t tables, std::uint32_t pool) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> draw(0, pool - 1);
  // Each table is made, then merged with the clock running, as the analysers hand over one while
  // they fill the next: its buckets go back to the pool for the next table, as in a run.
  MergedTableOf<FlowKind::TCPv4> merged;
  std::size_t records = 0;
  double took = 0;
  for (std::size_t t = 0; t < tables; ++t) {
    FlowTableOf<FlowKind::TCPv4> table;
    TcpFlowRecord record;
    record.packets = 1;
    record.bytes = 100;
    // One draw a packet: a key drawn twice is one flow of the table, as in a second of traffic.
    for (std::size_t packet = 0; packet < perTable; ++packet) table.emplace(keyOf(draw(random)), record);
    records += table.size();
    std::vector<FlowTableOf<FlowKind::TCPv4>> one;
    one.push_back(std::move(table));
    const auto start = std::chrono::steady_clock::now();
    mergeFlowTables(std::move(one), merged);
    took += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  std::printf("%10u %10zu %10zu %10.1f\n", pool, records, merged.size(), took / static_cast<double>(records));
  return took / static_cast<double>(records);
}

}  // namespace
}  // namespace qvt

int main(int argc, char** argv) {
  const std::size_t perTable = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::size_t tables = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  std::vector<std::uint32_t> pools;
  for (int i = 3; i < argc; ++i) pools.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (pools.empty()) pools = {100000, 1000000, 4400000};
  std::printf("%10s %10s %10s %10s\n", "pool", "records", "flows", "ns/record");
  for (const std::uint32_t pool : pools) qvt::nsPerRecord(perTable, tables, pool);
  return 0;
}
