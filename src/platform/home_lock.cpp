#include "platform/home_lock.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "platform/file_open.hpp"

namespace qvt::platform {
namespace {

// The id the holder wrote, from the first line of the file; empty when there is none yet.
std::string recordedProcessId(const std::string& utf8Path) {
  std::ifstream in(pathFromUtf8(utf8Path), std::ios::binary);
  std::string line;
  std::getline(in, line);
  if (line.empty() || line.size() > 20 || line.find_first_not_of("0123456789") != std::string::npos) return {};
  return line;
}

std::string describeHolder(const std::string& utf8Path) {
  const std::string pid = recordedProcessId(utf8Path);
  if (pid.empty()) return "another process";
  std::string text = "process " + pid;
#if !defined(_WIN32)
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) text += " (" + name + ")";
#endif
  return text;
}

}  // namespace

#if defined(_WIN32)

namespace {
// The lock covers one byte far past the id, so that the id stays readable to other processes
// (Windows keeps a locked range from being read).
constexpr DWORD kLockedOffset = 0x40000000;

std::string windowsErrorText(DWORD error) {
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      text, sizeof text, nullptr);
  std::string result(text, length);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result.empty() ? "error " + std::to_string(error) : result;
}
}  // namespace

HomeLockOutcome HomeLock::acquire(const std::string& utf8Path) {
  release();
  const std::wstring wide = pathFromUtf8(utf8Path).wstring();
  HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errorText_ = windowsErrorText(GetLastError());
    return HomeLockOutcome::Unavailable;
  }
  OVERLAPPED at{};
  at.Offset = kLockedOffset;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      holderText_ = describeHolder(utf8Path);
      return HomeLockOutcome::HeldByOther;
    }
    errorText_ = windowsErrorText(error);
    return HomeLockOutcome::Unavailable;
  }
  const std::string id = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  WriteFile(file, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
  handle_ = file;
  return HomeLockOutcome::Taken;
}

void HomeLock::release() {
  if (!handle_) return;
  OVERLAPPED at{};
  at.Offset = kLockedOffset;
  UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &at);
  CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

#else

HomeLockOutcome HomeLock::acquire(const std::string& utf8Path) {
  release();
  // flock, not fcntl: a lock per open file, which closing another descriptor of the same file
  // (a second engine of the process, a reader of the id) does not drop.
  int descriptor = open(utf8Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A home whose files may be read but not written can still be locked.
  if (descriptor < 0 && (errno == EACCES || errno == EROFS)) descriptor = open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    errorText_ = std::generic_category().message(errno);
    return HomeLockOutcome::Unavailable;
  }
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(descriptor);
    if (error == EWOULDBLOCK) {
      holderText_ = describeHolder(utf8Path);
      return HomeLockOutcome::HeldByOther;
    }
    errorText_ = std::generic_category().message(error);
    return HomeLockOutcome::Unavailable;
  }
  const std::string id = std::to_string(getpid()) + "\n";
  // Best effort: a file that cannot be written keeps no id, and a refused start names no process.
  if (ftruncate(descriptor, 0) != 0 || write(descriptor, id.data(), id.size()) != static_cast<ssize_t>(id.size())) {
    errorText_ = std::generic_category().message(errno);
  }
  descriptor_ = descriptor;
  return HomeLockOutcome::Taken;
}

void HomeLock::release() {
  if (descriptor_ < 0) return;
  // Closing the last descriptor of the open file releases the lock.
  close(descriptor_);
  descriptor_ = -1;
}

#endif

}  // namespace qvt::platform
