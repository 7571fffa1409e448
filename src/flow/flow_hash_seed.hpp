// The seed of every flow table's hash: one random value per process.
#pragma once

#include <cstdint>

namespace qvt {

// Drawn from the operating system's random source at the first call, the same afterwards. Never
// derived from the time or an address, which an outsider could guess.
std::uint64_t flowHashSeed();

// False when the operating system gave no random bytes: the seed is then a fixed 0, which an
// outsider can aim at, and a run says so.
bool flowHashSeedIsRandom();

}  // namespace qvt
