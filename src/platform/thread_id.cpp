/*
 * Returns the kernel's own number for the calling thread, not a pthread_t or a thread handle.
 */
#include "platform/thread_id.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qvt::platform {

std::uint64_t currentThreadId() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return static_cast<std::uint64_t>(syscall(SYS_gettid));
#endif
}

}  // namespace qvt::platform
