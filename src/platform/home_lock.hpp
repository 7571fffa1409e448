// One run per home folder across processes: an advisory lock on a file in the home folder, held
// for the whole run. The file holds the holder's process id, so that a refused start can name it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/held_folder.hpp"

namespace qvt::platform {

enum class HomeLockOutcome : std::uint8_t {
  Taken,        // this object holds the lock
  HeldByOther,  // another holder has it: holderText names it
  Unavailable,  // the file cannot be made or locked (read-only home, say): errorText says why
  Refused,      // a link, a hard link or no regular file stands at its name: errorText says which
};

class HomeLock {
 public:
  HomeLock() = default;
  ~HomeLock() { release(); }
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

  // Tries once, without waiting. A lock already held by this object is released first. The file
  // `name` of `folder` is opened relative to it and never through a link: a file made anew is 0644,
  // and a link or a file with other names in its place is refused, neither truncated nor written.
  HomeLockOutcome acquire(const HeldFolder& folder, std::string_view name);
  // The same for the file at `utf8Path`, in its folder as named.
  HomeLockOutcome acquire(const std::string& utf8Path);
  // Lets the next holder in; the file stays.
  void release();

  // After HeldByOther: "process 1234 (qvt-engine)", as far as the file and the system tell.
  const std::string& holderText() const { return holderText_; }
  // After Unavailable: the system's reason.
  const std::string& errorText() const { return errorText_; }

 private:
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int descriptor_ = -1;
#endif
  std::string holderText_;
  std::string errorText_;
};

}  // namespace qvt::platform
