// The home folder carried by the start argument, in the platform's form.
#pragma once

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

#if defined(_WIN32)
inline constexpr ArgumentForm kNativeArgumentForm = ArgumentForm::Windows;
#else
inline constexpr ArgumentForm kNativeArgumentForm = ArgumentForm::Posix;
#endif

}  // namespace qvt::platform
