// How much memory the machine has.
#pragma once

#include <cstdint>

namespace qvt::platform {

// Bytes of physical memory, or 0 when the system does not say.
std::uint64_t physicalMemoryBytes();

}  // namespace qvt::platform
