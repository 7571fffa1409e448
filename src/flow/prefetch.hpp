// Cache prefetch hints for the analyser's hot path.
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <xmmintrin.h>
#endif

namespace qvt {

// On x86 the hints are asm statements that the compiler keeps: GCC takes a function that does
// nothing but a builtin prefetch for one without effects, and drops the calls to it where it is
// not inlined first (the merge's hint for the record a slot points to was lost so).

inline void prefetchForWrite(const void* address) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  // prefetcht0, as the builtin gives without the write-prefetch extension: every x86-64 has it.
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 1, 3);
#elif defined(_MSC_VER)
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
  (void)address;
#endif
}

inline void prefetchForRead(const void* address) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 0, 3);
#elif defined(_MSC_VER)
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
  (void)address;
#endif
}

// For bytes read once: kept out of the caches that hold the flow tables.
inline void prefetchStreaming(const void* address) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetchnta %0" : : "m"(*static_cast<const char*>(address)));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 0, 0);
#elif defined(_MSC_VER)
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_NTA);
#else
  (void)address;
#endif
}

// Batches lay their packets out one after the other in large chunks, so the memory just past the
// packet being read holds the packets that follow. Following the list takes a cache miss on every
// packet, one after the other; streaming the memory ahead into the cache hides them. Only a hint:
// with another layout the prefetches are wasted, never wrong, and nothing is read through them.
class StreamAheadPrefetcher {
 public:
  void passing(const void* packet) {
    const auto here = reinterpret_cast<std::uintptr_t>(packet);  // NOLINT: an address only prefetched
    // Behind the packet or far ahead of it: the list has moved on to another chunk.
    if (frontier_ < here || frontier_ > here + 2 * kWindow) frontier_ = here;
    for (; frontier_ < here + kWindow; frontier_ += kLine) {
      prefetchStreaming(reinterpret_cast<const void*>(frontier_));  // NOLINT: never dereferenced
    }
  }

 private:
  static constexpr std::uintptr_t kLine = 64;
  static constexpr std::uintptr_t kWindow = 2048;
  std::uintptr_t frontier_ = 0;
};

}  // namespace qvt
