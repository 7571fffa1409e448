// The home folder carried by the start argument, in the platform's form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvt::platform {

struct HomeFolder {
  std::string path;     // '/' separators, ends with '/', or empty: the prefix of every file of a run
  std::string winPath;  // exactly as the argument gave it; only the work-folder records show it
};

enum class ArgumentForm { Windows, Posix };

// The argument is a folder followed by a flow count that is not used. The Windows form cuts after
// the last backslash; the POSIX form after the last '/' or '\', whichever comes later. Without a
// separator the home folder is empty and every path of the run is relative.
HomeFolder cutHomeFolder(std::string_view argument, ArgumentForm form);

// What keeps a home folder from being used. A run is started only in a folder that exists: it
// never makes a home, and never takes the current folder for one.
enum class HomeProblem : std::uint8_t {
  None,
  Empty,        // no folder named at all
  HoldsNul,     // a NUL character, which no file name can hold (also in the JVM's modified UTF-8)
  Missing,      // nothing there, or a part of the path on the way is no folder
  NotAFolder,   // something other than a folder (or a link to one)
  Unreachable,  // the system does not say what is there (no permission on the way, say)
};
HomeProblem checkHomeFolder(std::string_view utf8Path);

// "no such home folder", "not a folder", ...: completes "...: " and the path.
const char* homeProblemText(HomeProblem problem);

#if defined(_WIN32)
inline constexpr ArgumentForm kNativeArgumentForm = ArgumentForm::Windows;
#else
inline constexpr ArgumentForm kNativeArgumentForm = ArgumentForm::Posix;
#endif

}  // namespace qvt::platform
