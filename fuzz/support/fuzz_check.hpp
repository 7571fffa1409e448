// A broken invariant ends the process: libFuzzer keeps the input as a crash, a replay test fails.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qvt::fuzz {

[[noreturn]] inline void checkFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qvt::fuzz

#define QVT_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::qvt::fuzz::checkFailed(#condition, __FILE__, __LINE__))
