#include "platform/random_bytes.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace qvt::platform {

#if defined(_WIN32)

namespace {

// BCryptGenRandom of the system's bcrypt.dll, loaded when first asked for, so that the library
// imports nothing beyond what it always did; declared here as its documented signature.
using GenRandom = LONG(WINAPI*)(void* algorithm, PUCHAR buffer, ULONG size, ULONG flags);
constexpr ULONG kUseSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG

GenRandom systemGenRandom() {
  // From the system folder only: a bcrypt.dll beside the host must not stand in for it.
  HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<GenRandom>(reinterpret_cast<void*>(GetProcAddress(module, "BCryptGenRandom")));
}

}  // namespace

bool fillRandomBytes(void* out, std::size_t size) {
  if (size > 0xFFFFFFFFu) return false;
  static const GenRandom genRandom = systemGenRandom();
  if (genRandom == nullptr) return false;
  // An NTSTATUS: negative on failure.
  return genRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size), kUseSystemPreferredRng) >= 0;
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
    // Blocks only until the kernel's pool has been initialised once after boot. The system call
    // itself: the C library's wrapper came only with glibc 2.25.
    const long got = syscall(SYS_getrandom, bytes + filled, size - filled, 0);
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
