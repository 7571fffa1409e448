// The global allocation functions of this test executable: they count allocations, and fail
// those at or above a size once armed, the way an exhausted heap would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qvt::test {

// Allocations made by any thread since the program started.
extern std::atomic<std::uint64_t> allocationCount;
// Allocations of this many bytes or more throw std::bad_alloc.
extern std::atomic<std::size_t> failAllocationsFrom;

inline constexpr std::size_t kNeverFail = std::numeric_limits<std::size_t>::max();

}  // namespace qvt::test
