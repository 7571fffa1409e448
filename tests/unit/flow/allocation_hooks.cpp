/*
 * Replaces the program's global new and delete with malloc and free, so that tests can count
 * allocations and make large ones fail.
 */
#include "allocation_hooks.hpp"

#include <cstdlib>
#include <new>

namespace qvt::test {

// Relaxed: counters and a threshold, read after the threads that change them have been joined.
std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::size_t> failAllocationsFrom{kNeverFail};

namespace {
void* allocate(std::size_t size) {
  // Refused requests throw before the counter is touched, so they are not counted.
  if (size >= failAllocationsFrom.load(std::memory_order_relaxed)) throw std::bad_alloc();
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like an exhausted heap, so an empty request asks
  // for one byte.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
}  // namespace

}  // namespace qvt::test

void* operator new(std::size_t size) { return qvt::test::allocate(size); }
void* operator new[](std::size_t size) { return qvt::test::allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
