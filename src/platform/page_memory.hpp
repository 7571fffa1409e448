// Whole pages straight from the operating system, given back to it on release. Large blocks that
// come and go with the traffic (batch chunks, table buckets) would otherwise stay in the heap's
// high-water mark: freed heap memory is reused, but rarely returned.
#pragma once

#include <cstddef>

namespace qvt::platform {

// `bytes` of zeroed memory, aligned to a page; null when the system refuses.
void* mapPages(std::size_t bytes) noexcept;
// `block` came from mapPages with the same `bytes`.
void unmapPages(void* block, std::size_t bytes) noexcept;

}  // namespace qvt::platform
