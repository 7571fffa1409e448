#include "platform/page_memory.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qvt::platform {

void* mapPages(std::size_t bytes) noexcept {
#if defined(_WIN32)
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
#endif
}

void unmapPages(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
#if defined(_WIN32)
  (void)bytes;
  VirtualFree(block, 0, MEM_RELEASE);
#else
  munmap(block, bytes);
#endif
}

std::size_t pageSize() noexcept {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
#endif
}

void givePagesBack(void* block, std::size_t bytes) noexcept {
  if (block == nullptr || bytes == 0) return;
#if defined(_WIN32)
  // Decommitted: out of the working set and the commit charge, the addresses still reserved.
  VirtualFree(block, bytes, MEM_DECOMMIT);
#else
  // Private anonymous pages are dropped at once; the next touch maps a zeroed page.
  madvise(block, bytes, MADV_DONTNEED);
#endif
}

bool reusePages(void* block, std::size_t bytes) noexcept {
#if defined(_WIN32)
  return VirtualAlloc(block, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
#else
  (void)block;
  (void)bytes;
  return true;
#endif
}

}  // namespace qvt::platform
