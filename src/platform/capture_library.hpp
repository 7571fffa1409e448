// Making the packet-capture library usable: it is loaded at run time, never linked, on both
// platforms. Linux distributions name it libpcap.so.1 or (Debian, Ubuntu) libpcap.so.0.8;
// Windows has wpcap.dll from Npcap (or WinPcap); any of them may be missing altogether.
#pragma once

#include <string>
#include <vector>

namespace qvt::platform {

struct CaptureLibraryLoad {
  bool loaded = false;
  std::string loadedFrom;  // the full path of the library loaded
  std::string failure;     // why none is usable: every name tried, and what each one lacked
};

#if defined(_WIN32)
using LibraryName = std::wstring;
#else
using LibraryName = std::string;
#endif

// Windows: Npcap installs wpcap.dll in System32\Npcap, which is not on the search path: that
// folder first, then the plain name, which Windows looks for beside the executable, in the system
// folders and along PATH.
// Linux: libpcap.so.1, the name of the library since 1.0 and the one most distributions ship;
// libpcap.so.0.8, Debian's and Ubuntu's name for the same library; libpcap.so, the development
// link, last. The dynamic loader looks each up along its usual paths.
std::vector<LibraryName> captureLibraryCandidates();

// Loads the first candidate that has every function the capture code calls, once per process; a
// failed load is tried again at the next call. Any thread; once it succeeded, the library's
// functions are usable from every thread and it stays loaded until the process ends. A candidate
// that is not a library, or lacks a function, is let go and the next one tried.
CaptureLibraryLoad loadCaptureLibrary();
// The same from the given candidates: for tests, which offer broken libraries.
CaptureLibraryLoad loadCaptureLibrary(const std::vector<LibraryName>& candidates);

}  // namespace qvt::platform
