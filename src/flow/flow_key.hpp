// Flow keys: the fixed-width values that identify a flow, compared and hashed as bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "flow/flow_hash_seed.hpp"

// Header-only: the same code in every build, the cross-build for Windows included.
#ifndef XXH_INLINE_ALL
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

namespace qvt {

// Addresses in network byte order as captured; ports in host order. The protocol is part of the
// key so that, in the kind that holds every IPv4 protocol but TCP, a UDP and an ICMP exchange
// between the same hosts stay two flows. Padding is always zero, so keys compare as bytes.
struct FlowKeyV4 {
  std::uint32_t srcAddr = 0;
  std::uint32_t dstAddr = 0;
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint8_t protocol = 0;
  std::uint8_t padding[3] = {0, 0, 0};

  friend bool operator==(const FlowKeyV4& a, const FlowKeyV4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};
static_assert(sizeof(FlowKeyV4) == 16 && std::has_unique_object_representations_v<FlowKeyV4>);

struct FlowKeyV6 {
  std::array<std::uint8_t, 16> srcAddr{};
  std::array<std::uint8_t, 16> dstAddr{};
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint8_t protocol = 0;
  std::uint8_t padding[3] = {0, 0, 0};

  friend bool operator==(const FlowKeyV6& a, const FlowKeyV6& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};
static_assert(sizeof(FlowKeyV6) == 40 && std::has_unique_object_representations_v<FlowKeyV6>);

// `srcAddr` and `dstAddr` as they lie in the packet (network order).
inline FlowKeyV4 makeFlowKeyV4(std::uint32_t srcAddr, std::uint16_t srcPort, std::uint32_t dstAddr,
                               std::uint16_t dstPort, std::uint8_t protocol) {
  FlowKeyV4 key;
  key.srcAddr = srcAddr;
  key.dstAddr = dstAddr;
  key.srcPort = srcPort;
  key.dstPort = dstPort;
  key.protocol = protocol;
  return key;
}

// `srcAddr` and `dstAddr` point to the 16 address bytes as they lie in the packet.
inline FlowKeyV6 makeFlowKeyV6(const std::uint8_t* srcAddr, std::uint16_t srcPort, const std::uint8_t* dstAddr,
                               std::uint16_t dstPort, std::uint8_t protocol) {
  FlowKeyV6 key;
  std::memcpy(key.srcAddr.data(), srcAddr, 16);
  std::memcpy(key.dstAddr.data(), dstAddr, 16);
  key.srcPort = srcPort;
  key.dstPort = dstPort;
  key.protocol = protocol;
  return key;
}

// Hashes a key's bytes with XXH3 under a seed drawn once per process from the operating system's
// random source. A hash that anyone can compute lets an outsider who picks addresses and ports send
// keys that all share a bucket; an open-addressing table then degrades into one long probe and
// grows without end to escape it. XXH3 mixes each input word with a secret derived from the seed
// before it multiplies: the input that would zero a product depends on the seed, which never
// leaves the process. The keys are 16 and 40 bytes, XXH3's short-input paths, inlined.
class FlowKeyHash {
 public:
  FlowKeyHash() : seed_(flowHashSeed()) {}
  explicit FlowKeyHash(std::uint64_t seed) : seed_(seed) {}

  template <typename Key>
  std::size_t operator()(const Key& key) const {
    static_assert(std::has_unique_object_representations_v<Key>);
    return static_cast<std::size_t>(XXH3_64bits_withSeed(&key, sizeof(Key), seed_));
  }

  std::uint64_t seed() const { return seed_; }

 private:
  std::uint64_t seed_;
};

}  // namespace qvt
