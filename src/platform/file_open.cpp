#include "platform/file_open.hpp"

#if defined(_WIN32)
#include <share.h>
#include <windows.h>
#endif

namespace qvt::platform {

#if defined(_WIN32)
namespace {
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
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
#else
std::filesystem::path pathFromUtf8(const std::string& utf8) { return std::filesystem::path(utf8); }

std::FILE* openSharedFile(const std::string& utf8Path, const char* mode) { return std::fopen(utf8Path.c_str(), mode); }
#endif

}  // namespace qvt::platform
