#include "platform/random_bytes.hpp"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which defines the types it uses.
#include <bcrypt.h>
#else
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#endif

namespace qvt::platform {

#if defined(_WIN32)

bool fillRandomBytes(void* out, std::size_t size) {
  if (size > 0xFFFFFFFFu) return false;
  const NTSTATUS status =
      BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return status >= 0;
}

#else

namespace {

// A kernel without getrandom (before 3.17) still has the device.
bool fillFromDevice(unsigned char* out, std::size_t size) {
  std::FILE* device = std::fopen("/dev/urandom", "rb");
  if (device == nullptr) return false;
  const bool complete = std::fread(out, 1, size, device) == size;
  std::fclose(device);
  return complete;
}

}  // namespace

bool fillRandomBytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t filled = 0;
  while (filled < size) {
    // Blocks only until the kernel's pool has been initialised once after boot.
    const ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return fillFromDevice(bytes, size);
    }
  }
  return true;
}

#endif

}  // namespace qvt::platform
