// The flow hash: keyed by a per-process seed, and even over the buckets for the key families an
// outsider can send, including those that made every key collide under a fixed hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fenced_packets.hpp"
#include "flow/flow_hash_seed.hpp"
#include "flow/flow_key.hpp"
#include "flow/hand_over.hpp"
#include "flow/packet_analysis.hpp"
#include "frame_builder.hpp"
#include "platform/random_bytes.hpp"

namespace qvt {
namespace {

// The first 8-byte word of an IPv4 key is its two addresses; a fixed hash that XORs this word
// with a public constant before a multiply gets 0 for every key whose addresses equal the
// constant. These two addresses are the bytes of such a constant (0xa0761d6478bd642f).
constexpr std::uint8_t kCraftedSource[4] = {47, 100, 189, 120};
constexpr std::uint8_t kCraftedDestination[4] = {100, 29, 118, 160};
// The same constant as the /64 prefix of an IPv6 source, the first word of an IPv6 key: the
// product then ignores the interface identifier, the second word.
constexpr std::uint8_t kCraftedPrefix[8] = {47, 100, 189, 120, 100, 29, 118, 160};

std::uint32_t address(const std::uint8_t (&bytes)[4]) {
  std::uint32_t out = 0;
  std::memcpy(&out, bytes, 4);
  return out;
}

std::uint64_t mix(std::uint64_t x) {  // splitmix64: varied but reproducible test inputs
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The keys of one family, hashed into `buckets` buckets by the low bits, as the tables index.
using Hashes = std::vector<std::size_t>;
struct KeyFamily {
  std::string name;
  std::function<Hashes(const FlowKeyHash&)> hashes;
};

Hashes portSweepV4(const FlowKeyHash& hash) {
  Hashes out;
  for (std::uint32_t port = 0; port < 65536; ++port) {
    out.push_back(hash(makeFlowKeyV4(address(kCraftedSource), static_cast<std::uint16_t>(port),
                                     address(kCraftedDestination), 53, 17)));
  }
  return out;
}

Hashes sourcesInOneSlash64(const FlowKeyHash& hash) {
  Hashes out;
  std::uint8_t src[16] = {};
  std::memcpy(src, kCraftedPrefix, 8);
  const test::Ipv6Address dst = test::v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  for (std::uint64_t host = 0; host < 65536; ++host) {
    const std::uint64_t interfaceId = mix(host);
    std::memcpy(src + 8, &interfaceId, 8);
    out.push_back(hash(makeFlowKeyV6(src, 443, dst.data(), 50000, 6)));
  }
  return out;
}

Hashes counterAddressesV4(const FlowKeyHash& hash) {
  Hashes out;
  for (std::uint32_t i = 0; i < 65536; ++i) out.push_back(hash(makeFlowKeyV4(i, 1000, 0x0100000a, 80, 6)));
  return out;
}

// Every key one bit away from one of 300 varied keys: the bits that a key holds (not its padding).
template <typename Key>
Hashes singleBitFlips(const FlowKeyHash& hash, std::size_t keyBytes) {
  Hashes out;
  for (std::uint64_t base = 0; base < 300; ++base) {
    Key key{};
    auto* bytes = reinterpret_cast<unsigned char*>(&key);
    for (std::size_t i = 0; i < keyBytes; ++i) bytes[i] = static_cast<unsigned char>(mix(base * 64 + i));
    for (std::size_t bit = 0; bit < keyBytes * 8; ++bit) {
      Key flipped = key;
      reinterpret_cast<unsigned char*>(&flipped)[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      out.push_back(hash(flipped));
    }
  }
  return out;
}

// Pearson's statistic over `buckets` equal bins: for an even spread it lies near buckets - 1 with
// a standard deviation of sqrt(2 (buckets - 1)); six deviations above happens by chance about once
// in a billion runs.
void expectEvenSpread(const Hashes& hashes, std::size_t buckets, const std::string& what) {
  std::vector<std::size_t> counts(buckets, 0);
  for (std::size_t h : hashes) ++counts[h & (buckets - 1)];
  const double expected = static_cast<double>(hashes.size()) / static_cast<double>(buckets);
  double chiSquare = 0;
  for (std::size_t c : counts) chiSquare += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected);
  chiSquare /= expected;
  const double freedom = static_cast<double>(buckets - 1);
  EXPECT_LT(chiSquare, freedom + 6 * std::sqrt(2 * freedom)) << what << " over " << buckets << " buckets";
  const std::size_t fullest = *std::max_element(counts.begin(), counts.end());
  EXPECT_LT(static_cast<double>(fullest), expected + 8 * std::sqrt(expected) + 8) << what;
}

TEST(FlowHash, SpreadsEveryKeyFamilyEvenlyOverTheBuckets) {
  const std::vector<KeyFamily> families = {
      {"one IPv4 address pair crafted against fixed constants, every source port", portSweepV4},
      {"IPv6 sources of one crafted /64 towards one destination", sourcesInOneSlash64},
      {"IPv4 sources counting up", counterAddressesV4},
      {"IPv4 keys one bit apart", [](const FlowKeyHash& h) { return singleBitFlips<FlowKeyV4>(h, 13); }},
      {"IPv6 keys one bit apart", [](const FlowKeyHash& h) { return singleBitFlips<FlowKeyV6>(h, 37); }},
  };
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{0x0123456789abcdef}, flowHashSeed()}) {
    const FlowKeyHash hash(seed);
    for (const KeyFamily& family : families) {
      const Hashes hashes = family.hashes(hash);
      for (const std::size_t buckets : {std::size_t{256}, std::size_t{4096}}) {
        expectEvenSpread(hashes, buckets, family.name + ", seed " + std::to_string(seed));
      }
      // The high bits too: the merged table's index keeps them as a tag.
      Hashes high;
      for (std::size_t h : hashes) high.push_back(static_cast<std::size_t>(static_cast<std::uint64_t>(h) >> 52));
      expectEvenSpread(high, 4096, family.name + ", high bits, seed " + std::to_string(seed));
    }
  }
}

TEST(FlowHash, TheSeedChangesEveryValueAndStaysOneForTheProcess) {
  EXPECT_EQ(flowHashSeed(), flowHashSeed());
  EXPECT_EQ(FlowKeyHash().seed(), flowHashSeed());
  const FlowKeyV4 key = makeFlowKeyV4(address(kCraftedSource), 1, address(kCraftedDestination), 2, 17);
  std::size_t sameValue = 0;
  for (std::uint64_t seed = 1; seed <= 1000; ++seed) sameValue += FlowKeyHash(seed)(key) == FlowKeyHash(0)(key);
  EXPECT_EQ(sameValue, 0u);
}

TEST(FlowHash, OperatingSystemSourceGivesFreshBytes) {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  ASSERT_TRUE(platform::fillRandomBytes(&first, sizeof first));
  ASSERT_TRUE(platform::fillRandomBytes(&second, sizeof second));
  EXPECT_NE(first, second);
  EXPECT_NE(flowHashSeed(), 0u);
}

// The attack as it arrives: 200 000 UDP packets between the two crafted addresses, each with
// other ports. Every packet is its own flow, the batch table grows only as its flows need, and
// the merged table of the cycle holds them all.
TEST(FlowHash, CraftedFloodOfOneAddressPairAggregatesAtItsSize) {
  constexpr std::size_t kPackets = 200'000;
  test::FencedPackets packets;
  test::Ipv4Fields ip;
  std::memcpy(ip.src.data(), kCraftedSource, 4);
  std::memcpy(ip.dst.data(), kCraftedDestination, 4);
  ip.protocol = 17;
  const test::Bytes head = test::join({test::ethernet(test::ether::kIPv4), test::ipv4(ip)});
  for (std::size_t i = 0; i < kPackets; ++i) {
    test::Bytes frame = head;
    const test::Bytes ports =
        test::udp(static_cast<std::uint16_t>(i & 0xFFFF), static_cast<std::uint16_t>(1000 + (i >> 16)));
    frame.insert(frame.end(), ports.begin(), ports.end());
    packets.add(frame);
  }
  BatchFlowTables tables;
  const std::atomic<bool> stop{false};
  const BatchCounts counts = analysePackets(packets.linkAll(), tables, stop);
  EXPECT_EQ(counts.fates[static_cast<std::size_t>(PacketFate::Aggregated)], kPackets);
  ASSERT_EQ(tables.of<FlowKind::UDPv4>().size(), kPackets);
  // The smallest power of two that holds them at the table's load factor: no growth to escape
  // long probes.
  EXPECT_LE(tables.of<FlowKind::UDPv4>().bucket_count(), std::size_t{1} << 18);

  HashMapGrouperSender grouper;
  grouper.handOverTables(std::move(tables));
  grouper.mergeHandedOver();
  EXPECT_EQ(grouper.takeMerged<FlowKind::UDPv4>().size(), kPackets);
}

}  // namespace
}  // namespace qvt
