// Flow keys: the fixed-width values that identify a flow, compared and hashed as bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
static_assert(sizeof(FlowKeyV4) == 16);

struct FlowKeyV6 {
  std::array<std::uint8_t, 16> srcAddr{};
  std::array<std::uint8_t, 16> dstAddr{};
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint8_t protocol = 0;
  std::uint8_t padding[3] = {0, 0, 0};

  friend bool operator==(const FlowKeyV6& a, const FlowKeyV6& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};
static_assert(sizeof(FlowKeyV6) == 40);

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

// Hashes the key's bytes in 8-byte words with a strong 64-bit mixer; robin-hood tables need the
// low bits well spread.
struct FlowKeyHash {
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ull;
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ull;
    x ^= x >> 32;
    return x;
  }
  template <typename Key>
  std::size_t operator()(const Key& key) const {
    static_assert(sizeof(Key) % 8 == 0);
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < sizeof(Key); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, reinterpret_cast<const unsigned char*>(&key) + i, 8);
      h = mix(h ^ word);
    }
    return static_cast<std::size_t>(h);
  }
};

}  // namespace qvt
