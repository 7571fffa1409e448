// What one held flow costs: the resident memory a cycle's merged table takes per flow, for each
// kind, and what one batch's table takes per flow, measured as the growth of the resident set
// while the table fills. Each table fills in a child process of its own, so that no table is built
// in the pages another left in the bucket pool. Prints a table; not a timing.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

#include "flow/flow_table.hpp"
#include "flow/merged_flow_table.hpp"

namespace qvt {
namespace {

std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

template <typename Key>
Key keyOf(std::uint32_t i);
template <>
FlowKeyV4 keyOf<FlowKeyV4>(std::uint32_t i) {
  return makeFlowKeyV4(0x0A000000u + i, static_cast<std::uint16_t>(i), 0x010200C0u, 53, 17);
}
template <>
FlowKeyV6 keyOf<FlowKeyV6>(std::uint32_t i) {
  std::uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8};
  const std::uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (int b = 0; b < 4; ++b) src[12 + b] = static_cast<std::uint8_t>(i >> (8 * b));
  return makeFlowKeyV6(src, static_cast<std::uint16_t>(i), dst, 443, 6);
}

// A batch's table holds one batch's flows, which the producer bounds: it is measured up to a few
// million flows only.
constexpr std::uint32_t kLargestBatchTable = 4'000'000;

// `fill(measure)` run in a child process, which calls `measure()` once its table is full: the
// growth of the child's resident set until then, over `flows`.
template <typename Fill>
double bytesPerFlow(std::uint32_t flows, Fill fill) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const std::uint64_t before = residentBytes();
    double perFlow = -1;
    fill([&] { perFlow = static_cast<double>(residentBytes() - before) / flows; });
    const bool written = write(pipeEnds[1], &perFlow, sizeof perFlow) == static_cast<ssize_t>(sizeof perFlow);
    _exit(written ? 0 : 1);
  }
  close(pipeEnds[1]);
  double perFlow = -1;
  if (child < 0 || read(pipeEnds[0], &perFlow, sizeof perFlow) != static_cast<ssize_t>(sizeof perFlow)) perFlow = -1;
  close(pipeEnds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return perFlow;
}

template <typename Key, typename Record>
void measure(const char* kind, std::uint32_t flows) {
  const double merged = bytesPerFlow(flows, [flows](auto measure) {
    MergedFlowTable<Key, Record> table;
    Record record;
    record.packets = 1;
    for (std::uint32_t i = 0; i < flows; ++i) table.merge(keyOf<Key>(i), record);
    measure();
  });
  if (flows <= kLargestBatchTable) {
    const double batch = bytesPerFlow(flows, [flows](auto measure) {
      FlowTable<Key, Record> table;
      table.max_load_factor(kBatchTableLoadFactor);
      for (std::uint32_t i = 0; i < flows; ++i) table[keyOf<Key>(i)].packets = 1;
      measure();
    });
    std::printf("| %s | %u | %zu | %.0f | %.0f |\n", kind, flows, sizeof(std::pair<Key, Record>), merged, batch);
  } else {
    std::printf("| %s | %u | %zu | %.0f | – |\n", kind, flows, sizeof(std::pair<Key, Record>), merged);
  }
}

}  // namespace
}  // namespace qvt

int main() {
  std::printf("| kind | flows | key + record bytes | merged table bytes per flow | batch table bytes per flow |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const std::uint32_t flows : {1'000'000u, 4'000'000u, 8'000'000u, 16'000'000u}) {
    qvt::measure<qvt::FlowKeyV4, qvt::UdpFlowRecord>("UDPv4", flows);
    qvt::measure<qvt::FlowKeyV4, qvt::TcpFlowRecord>("TCPv4", flows);
    qvt::measure<qvt::FlowKeyV6, qvt::TcpFlowRecord>("TCPv6", flows);
  }
  return 0;
}
