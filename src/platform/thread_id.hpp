// The operating system's id of the calling thread, as the log records show it.
#pragma once

#include <cstdint>

namespace qvt::platform {

std::uint64_t currentThreadId();

}  // namespace qvt::platform
