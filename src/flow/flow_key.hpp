// Flow keys: the fixed-width values that identify a flow, compared and hashed as bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

// Hashes a key's bytes two 8-byte words at a time with a folded 64x64->128 multiply. Robin-hood
// tables index by the low bits, and a folded product spreads every input bit over them; the
// products of different word pairs are independent, so the CPU overlaps them.
struct FlowKeyHash {
  static std::uint64_t foldedMultiply(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
    const std::uint64_t aLow = a & 0xffffffffu;
    const std::uint64_t aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xffffffffu;
    const std::uint64_t bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow;
    const std::uint64_t lowHigh = aLow * bHigh;
    const std::uint64_t highLow = aHigh * bLow;
    const std::uint64_t highHigh = aHigh * bHigh;
    const std::uint64_t cross = (lowLow >> 32) + (lowHigh & 0xffffffffu) + (highLow & 0xffffffffu);
    const std::uint64_t low = (cross << 32) | (lowLow & 0xffffffffu);
    const std::uint64_t high = highHigh + (lowHigh >> 32) + (highLow >> 32) + (cross >> 32);
    return low ^ high;
#endif
  }

  template <typename Key>
  std::size_t operator()(const Key& key) const {
    static_assert(sizeof(Key) % 8 == 0 && std::has_unique_object_representations_v<Key>);
    constexpr std::size_t kWords = sizeof(Key) / 8;
    constexpr std::uint64_t kSecrets[] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                          0x589965cc75374cc3ull, 0x1d8e4e27c47d124full, 0x9e3779b97f4a7c15ull};
    std::uint64_t words[kWords];
    std::memcpy(words, &key, sizeof(Key));
    std::uint64_t h = 0;
    std::size_t i = 0;
    for (; i + 1 < kWords; i += 2) {
      h ^= foldedMultiply(words[i] ^ kSecrets[i % 6], words[i + 1] ^ kSecrets[(i + 1) % 6]);
    }
    if (i < kWords) h ^= foldedMultiply(words[i] ^ kSecrets[i % 6], sizeof(Key) ^ kSecrets[5]);
    // One more fold, so that the low bits depend on every pair's high product bits too.
    return static_cast<std::size_t>(foldedMultiply(h ^ kSecrets[4], kSecrets[1]));
  }
};

}  // namespace qvt
