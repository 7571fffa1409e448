// The seed of every flow table's hash: one random value per process.
#pragma once

#include <cstdint>

namespace qvt {

// Drawn from the operating system's random source at the first call, the same afterwards. Never
// derived from the time or an address, which an outsider could guess.
std::uint64_t flowHashSeed();

}  // namespace qvt
