#include "platform/home_lock.hpp"

#include <cerrno>
#include <fstream>
#include <string_view>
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

// The id the holder wrote, from the start of the file; empty when there is none yet.
std::string recordedProcessId(std::string_view start) {
  std::string line(start.substr(0, start.find('\n')));
  if (line.empty() || line.size() > 20 || line.find_first_not_of("0123456789") != std::string::npos) return {};
  return line;
}

std::string describeHolder(std::string_view fileStart) {
  const std::string pid = recordedProcessId(fileStart);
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

HomeLockOutcome HomeLock::acquire(const std::string& utf8Path) {
  release();
  const std::size_t cut = utf8Path.find_last_of("/\\");
  OpenRefusal refusal = OpenRefusal::None;
  const HeldFolder folder =
      HeldFolder::open(cut == std::string::npos ? std::string() : utf8Path.substr(0, cut + 1), refusal);
  if (!folder.isOpen()) {
    errorText_ = folder.errorText().empty() ? std::string(refusalText(refusal)) : folder.errorText();
    return HomeLockOutcome::Unavailable;
  }
  return acquire(folder,
                 cut == std::string::npos ? std::string_view(utf8Path) : std::string_view(utf8Path).substr(cut + 1));
}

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

// The start of the file, where the holder wrote its id.
std::string fileStart(HANDLE file) {
  char text[32] = {};
  OVERLAPPED at{};
  DWORD got = 0;
  if (!ReadFile(file, text, sizeof text, &got, &at)) return {};
  return std::string(text, got);
}

HomeLockOutcome HomeLock::acquire(const HeldFolder& folder, std::string_view name) {
  release();
  OpenRefusal refusal = OpenRefusal::None;
  std::intptr_t opened = -1;
  if (!folder.openReadWrite(name, refusal, opened)) {
    errorText_ = refusal == OpenRefusal::SystemError ? folder.errorText() : std::string(refusalText(refusal));
    return refusal == OpenRefusal::SystemError || refusal == OpenRefusal::Missing ? HomeLockOutcome::Unavailable
                                                                                  : HomeLockOutcome::Refused;
  }
  HANDLE file = reinterpret_cast<HANDLE>(opened);
  OVERLAPPED at{};
  at.Offset = kLockedOffset;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      holderText_ = describeHolder(fileStart(file));
      CloseHandle(file);
      return HomeLockOutcome::HeldByOther;
    }
    CloseHandle(file);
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

HomeLockOutcome HomeLock::acquire(const HeldFolder& folder, std::string_view name) {
  release();
  // flock, not fcntl: a lock per open file, which closing another descriptor of the same file
  // (a second engine of the process, a reader of the id) does not drop.
  OpenRefusal refusal = OpenRefusal::None;
  std::intptr_t opened = -1;
  if (!folder.openReadWrite(name, refusal, opened)) {
    // A home whose files may be read but not written is left unlocked: the run goes on unguarded.
    errorText_ = refusal == OpenRefusal::SystemError ? folder.errorText() : std::string(refusalText(refusal));
    return refusal == OpenRefusal::SystemError || refusal == OpenRefusal::Missing ? HomeLockOutcome::Unavailable
                                                                                  : HomeLockOutcome::Refused;
  }
  const int descriptor = static_cast<int>(opened);
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      char start[32] = {};
      const ssize_t got = pread(descriptor, start, sizeof start, 0);
      holderText_ = describeHolder(std::string_view(start, got > 0 ? static_cast<std::size_t>(got) : 0));
      close(descriptor);
      return HomeLockOutcome::HeldByOther;
    }
    close(descriptor);
    errorText_ = std::generic_category().message(error);
    return HomeLockOutcome::Unavailable;
  }
  const std::string id = std::to_string(getpid()) + "\n";
  // Best effort: a file that cannot be written keeps no id, and a refused start names no process.
  if (ftruncate(descriptor, 0) != 0 || pwrite(descriptor, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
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
