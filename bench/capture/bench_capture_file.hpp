// The capture file the benchmark reads: made when the benchmark starts, removed when it ends.
#pragma once

#include <cstddef>
#include <string>

namespace qvt::bench {

struct BenchCaptureFile {
  std::string path;
  std::size_t packets = 0;
  std::size_t bytes = 0;  // captured bytes of all packets
};

// `packets` Ethernet frames in the simple IMIX mix (7 of 64, 4 of 594, 1 of 1518 bytes), TCP and
// UDP over IPv4 and IPv6 between a few hundred hosts, `packetsPerSecond` apart in capture time.
BenchCaptureFile writeBenchCaptureFile(const std::string& path, std::size_t packets, std::size_t packetsPerSecond);

}  // namespace qvt::bench
