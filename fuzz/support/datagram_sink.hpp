// Export packets caught in memory instead of sent: a fuzz target that links datagram_sink.cpp has
// the platform's datagram sockets replaced by this sink, so the packet builders run unchanged and
// every datagram they send lands in a buffer the target can read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvt::fuzz {

struct DatagramSink {
  std::vector<std::vector<std::uint8_t>> delivered;  // the datagrams sent in full, in order
  std::size_t sends = 0;                             // every send asked for, refused ones included
  // Every refuseEvery-th send is refused (reported as an error); 0 refuses none.
  std::size_t refuseEvery = 0;
  std::size_t refused = 0;

  void reset(std::size_t refuseEveryNth) {
    delivered.clear();
    sends = 0;
    refused = 0;
    refuseEvery = refuseEveryNth;
  }
};

// The one sink of the process; the sender thread of a run is its only user.
DatagramSink& datagramSink();

}  // namespace qvt::fuzz
