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

// The system's page size.
std::size_t pageSize() noexcept;
// The pages of `bytes` from `block` on, which lie in memory from mapPages and start at a page,
// leave the process's memory while their addresses stay mapped: no new mapping is made or split,
// so a pool can give memory back as often as it likes without nearing the system's bound on the
// mappings of a process. Their contents are lost.
void givePagesBack(void* block, std::size_t bytes) noexcept;
// Before pages given back are used again: false when the system cannot give them memory now
// (their addresses stay reserved, and may be asked for again later).
bool reusePages(void* block, std::size_t bytes) noexcept;

}  // namespace qvt::platform
