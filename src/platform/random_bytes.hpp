// The operating system's source of random bytes.
#pragma once

#include <cstddef>

namespace qvt::platform {

// Fills `size` bytes at `out`: getrandom (or /dev/urandom) on Linux, the system's preferred random
// number generator on Windows. False, with the bytes left as they were, when no source answered.
bool fillRandomBytes(void* out, std::size_t size);

}  // namespace qvt::platform
