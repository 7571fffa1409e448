/*
 * Opens files named in UTF-8 on both platforms. On Windows the path and the mode are widened to
 * UTF-16 for the wide-character calls; elsewhere the bytes go to the system unchanged. Regular
 * files are told apart by path before opening on Windows, and by descriptor after opening
 * elsewhere.
 */
#include "platform/file_open.hpp"

#if defined(_WIN32)
#include <share.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <system_error>

namespace qvt::platform {

#if defined(_WIN32)
namespace {
std::wstring widen(const std::string& utf8) {
  // MultiByteToWideChar treats a zero length as an error.
  if (utf8.empty()) return {};
  // The first call only measures; with an explicit length no terminator is counted.
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}
}  // namespace

std::filesystem::path pathFromUtf8(const std::string& utf8) { return std::filesystem::path(widen(utf8)); }

std::FILE* openSharedFile(const std::string& utf8Path, const char* mode) {
  const std::wstring wideMode = widen(mode);
  return _wfsopen(widen(utf8Path).c_str(), wideMode.c_str(), _SH_DENYNO);
}

std::FILE* openRegularFileForReading(const std::string& utf8Path) {
  std::error_code error;
  // With the error_code overload a missing or unreachable path yields false instead of an
  // exception.
  if (!std::filesystem::is_regular_file(pathFromUtf8(utf8Path), error)) return nullptr;
  return openSharedFile(utf8Path, "rb");
}
#else
std::filesystem::path pathFromUtf8(const std::string& utf8) { return std::filesystem::path(utf8); }

std::FILE* openSharedFile(const std::string& utf8Path, const char* mode) { return std::fopen(utf8Path.c_str(), mode); }

std::FILE* openRegularFileForReading(const std::string& utf8Path) {
  // Non-blocking, so that a FIFO opens at once (and is then refused); the kind is checked on the
  // opened file itself, so nothing can be swapped in between.
  const int file = open(utf8Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return nullptr;
  struct stat kind {};
  if (fstat(file, &kind) != 0 || !S_ISREG(kind.st_mode)) {
    close(file);
    return nullptr;
  }
  // The flag was only for the open; clearing it gives the stream ordinary reads.
  const int flags = fcntl(file, F_GETFL);
  if (flags >= 0) fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* stream = fdopen(file, "rb");
  // fdopen takes over the descriptor only when it succeeds.
  if (!stream) close(file);
  return stream;
}
#endif

}  // namespace qvt::platform
