// The counters a host reads while a run goes on: plain numbers, copied out of the stages without
// taking any lock of the pipeline.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvt {

// A count that one thread adds to and any thread may read at any time.
class RelaxedCount {
 public:
  RelaxedCount() = default;
  RelaxedCount(const RelaxedCount& other) : value_(other.load()) {}
  RelaxedCount& operator=(const RelaxedCount& other) {
    value_.store(other.load(), std::memory_order_relaxed);
    return *this;
  }
  ~RelaxedCount() = default;
  RelaxedCount(RelaxedCount&&) = delete;
  RelaxedCount& operator=(RelaxedCount&&) = delete;

  RelaxedCount& operator+=(std::uint64_t amount) {
    value_.fetch_add(amount, std::memory_order_relaxed);
    return *this;
  }
  RelaxedCount& operator++() { return *this += 1; }
  void reset() { value_.store(0, std::memory_order_relaxed); }
  std::uint64_t load() const { return value_.load(std::memory_order_relaxed); }
  operator std::uint64_t() const { return load(); }  // NOLINT(google-explicit-constructor): reads as the number

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Values since the run's start.
struct RunCounters {
  std::uint64_t packetsCaptured = 0;  // every frame the analysers counted
  std::uint64_t ipPackets = 0;        // IPv4 and IPv6 frames among them
  std::uint64_t packetsLost = 0;      // no room for a new flow, ring overwrites, capture drops
  std::uint64_t flowsExported = 0;    // data records sent
  std::uint64_t datagramsSent = 0;    // export packets that left
  std::uint64_t datagramsFailed = 0;  // export packets that did not
  std::uint64_t cycles = 0;           // export cycles
  std::uint64_t flowsHeld = 0;        // flows waiting for the next export, now
};

}  // namespace qvt
