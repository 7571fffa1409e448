// Every heap allocation of the process (malloc, calloc, realloc, and operator new through them).
#pragma once

#include <cstddef>

namespace qvt::bench {

std::size_t allocationCount();

}  // namespace qvt::bench
