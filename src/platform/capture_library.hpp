// Making the packet-capture library usable: linked on Linux, loaded at run time on Windows, where
// wpcap.dll comes with Npcap (or WinPcap) and may be missing altogether.
#pragma once

#include <string>
#include <vector>

namespace qvt::platform {

struct CaptureLibraryLoad {
  bool loaded = false;
  std::string loadedFrom;  // the full path of the library loaded at run time; empty when linked
  std::string failure;     // why none is usable: every file tried, or the function that is missing
};

#if defined(_WIN32)

// Npcap installs wpcap.dll in System32\Npcap, which is not on the search path: that folder first,
// then the plain name, which Windows looks for beside the executable, in the system folders and
// along PATH.
std::vector<std::wstring> captureLibraryCandidates();

// Loads the first candidate that has every function the capture code calls, once per process; a
// failed load is tried again at the next call. Any thread; once it succeeded, the library's
// functions are usable from every thread and it stays loaded until the process ends.
CaptureLibraryLoad loadCaptureLibrary();

#else

inline CaptureLibraryLoad loadCaptureLibrary() { return CaptureLibraryLoad{true, {}, {}}; }

#endif

}  // namespace qvt::platform
