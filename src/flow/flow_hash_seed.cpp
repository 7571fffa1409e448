#include "flow/flow_hash_seed.hpp"

#include <cstring>

#include "platform/random_bytes.hpp"

namespace qvt {
namespace {

std::uint64_t drawSeed() {
  unsigned char bytes[sizeof(std::uint64_t)] = {};
  // Without the operating system's source the seed stays 0: the tables still work, only without
  // the protection of an unknown key. Both sources failing means a system without getrandom and
  // without /dev/urandom (or Windows without its system random number generator).
  platform::fillRandomBytes(bytes, sizeof bytes);
  std::uint64_t seed = 0;
  std::memcpy(&seed, bytes, sizeof seed);
  return seed;
}

}  // namespace

std::uint64_t flowHashSeed() {
  // Initialised once, thread-safely, by whichever thread first makes a table.
  static const std::uint64_t seed = drawSeed();
  return seed;
}

}  // namespace qvt
