#include "flow/flow_hash_seed.hpp"

#include <cstring>

#include "platform/random_bytes.hpp"

namespace qvt {
namespace {

struct Seed {
  std::uint64_t value = 0;
  bool fromSystem = false;
};

Seed drawSeed() {
  unsigned char bytes[sizeof(std::uint64_t)] = {};
  // Without the operating system's source the seed stays 0: the tables still work, only without
  // the protection of an unknown key. Both sources failing means a system without getrandom and
  // without /dev/urandom (or Windows without its system random number generator).
  Seed seed;
  seed.fromSystem = platform::fillRandomBytes(bytes, sizeof bytes);
  std::memcpy(&seed.value, bytes, sizeof seed.value);
  return seed;
}

const Seed& processSeed() {
  // Initialised once, thread-safely, by whichever thread first asks.
  static const Seed seed = drawSeed();
  return seed;
}

}  // namespace

std::uint64_t flowHashSeed() { return processSeed().value; }

bool flowHashSeedIsRandom() { return processSeed().fromSystem; }

}  // namespace qvt
