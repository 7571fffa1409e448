// wpcap.dll, loaded at run time, and the forwarders through which the capture code calls it.
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/capture_library.hpp"
#include "platform/wpcap_api.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qvt::platform {
namespace {

// Each slot takes its type from the forwarder's declaration in wpcap_api.hpp, so a changed
// signature there changes the slot with it. A further function needs its declaration, a slot here,
// a line in resolveAll() and a forwarder below.
struct WpcapFunctions {
  decltype(&::pcap_open_live) openLive = nullptr;
  decltype(&::pcap_setbuff) setBuff = nullptr;
  decltype(&::pcap_geterr) getErr = nullptr;
  decltype(&::pcap_compile) compile = nullptr;
  decltype(&::pcap_setfilter) setFilter = nullptr;
  decltype(&::pcap_freecode) freeCode = nullptr;
  decltype(&::pcap_dispatch) dispatch = nullptr;
  decltype(&::pcap_loop) loop = nullptr;
  decltype(&::pcap_stats) stats = nullptr;
  decltype(&::pcap_breakloop) breakLoop = nullptr;
  decltype(&::pcap_close) close = nullptr;
  decltype(&::pcap_getevent) getEvent = nullptr;
  decltype(&::pcap_setnonblock) setNonBlock = nullptr;
  decltype(&::pcap_datalink) dataLink = nullptr;
  decltype(&::pcap_datalink_val_to_name) dataLinkName = nullptr;
};

std::mutex loadMutex;  // one load at a time; guards loadedFunctions and loadedPath while they are filled
// Forwarders read this table without the mutex, so it must not change once `published` points at
// it.
WpcapFunctions loadedFunctions;
std::string loadedPath;
// Null until a load succeeded; the release store publishes the filled table to every thread.
std::atomic<const WpcapFunctions*> published{nullptr};

// The acquire load pairs with the release store in loadCaptureLibrary(): a caller that sees the
// pointer also sees every slot filled. Once set, it never goes back to null.
const WpcapFunctions* api() { return published.load(std::memory_order_acquire); }

// UTF-16 to UTF-8 in two calls, the first only to measure. Lengths are passed explicitly, so no
// terminator is counted: L"wpcap.dll" gives 9 bytes. Empty input returns early because the
// conversion treats a length of 0 as an error.
std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

std::string modulePath(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A path that fits returns its length without the terminator, which is below the buffer size.
    // A truncated one returns the buffer size itself, so the buffer doubles (260, 520, 1040) and
    // the call is repeated.
    if (length < path.size()) {
      path.resize(length);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

template <typename Function>
bool resolve(HMODULE module, const char* name, Function& slot, std::string& missing) {
  const FARPROC address = GetProcAddress(module, name);
  if (!address) {
    missing = name;
    return false;
  }
  // Through the generic function pointer type, which converts to and from every other.
  slot = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
  return true;
}

// Stops at the first name that is not found, which is the one left in `missing`. Slots before it
// stay filled, so after a failure the caller has to clear the table.
bool resolveAll(HMODULE module, WpcapFunctions& f, std::string& missing) {
  return resolve(module, "pcap_open_live", f.openLive, missing) &&
         resolve(module, "pcap_setbuff", f.setBuff, missing) && resolve(module, "pcap_geterr", f.getErr, missing) &&
         resolve(module, "pcap_compile", f.compile, missing) &&
         resolve(module, "pcap_setfilter", f.setFilter, missing) &&
         resolve(module, "pcap_freecode", f.freeCode, missing) &&
         resolve(module, "pcap_dispatch", f.dispatch, missing) && resolve(module, "pcap_loop", f.loop, missing) &&
         resolve(module, "pcap_stats", f.stats, missing) && resolve(module, "pcap_breakloop", f.breakLoop, missing) &&
         resolve(module, "pcap_close", f.close, missing) && resolve(module, "pcap_getevent", f.getEvent, missing) &&
         resolve(module, "pcap_setnonblock", f.setNonBlock, missing) &&
         resolve(module, "pcap_datalink", f.dataLink, missing) &&
         resolve(module, "pcap_datalink_val_to_name", f.dataLinkName, missing);
}

HMODULE loadCandidate(const std::wstring& candidate) {
  // A full path: the library's own folder is searched for what it needs in turn (Npcap's
  // Packet.dll), without changing the search path of the whole process.
  const bool fullPath = candidate.find(L'\\') != std::wstring::npos;
  // The altered search path is defined only for a full path, so the bare "wpcap.dll" goes with
  // flags 0 and the system's usual search order.
  return LoadLibraryExW(candidate.c_str(), nullptr, fullPath ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
}

}  // namespace

// In order of preference: Npcap's own folder first, then whatever the system's search finds. The
// bare name is always added, so the list is never empty.
std::vector<std::wstring> captureLibraryCandidates() {
  std::vector<std::wstring> candidates;
  std::wstring system(MAX_PATH, L'\0');
  const UINT length = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  // 0 means failure, and a length not below the buffer size means the folder did not fit; in both
  // cases the buffer holds no usable path.
  if (length > 0 && length < system.size()) {
    system.resize(length);
    candidates.push_back(system + L"\\Npcap\\wpcap.dll");
  }
  candidates.emplace_back(L"wpcap.dll");
  return candidates;
}

// Can be called repeatedly: after a success it returns the stored path, after a failure it tries
// every candidate again.
CaptureLibraryLoad loadCaptureLibrary() {
  std::lock_guard lock(loadMutex);
  if (api()) return CaptureLibraryLoad{true, loadedPath, {}};

  std::string tried;
  for (const std::wstring& candidate : captureLibraryCandidates()) {
    if (!tried.empty()) tried += ", ";
    const HMODULE module = loadCandidate(candidate);
    if (!module) {
      // Read before narrow() and the string work, whose own system calls could replace the error
      // code.
      const DWORD error = GetLastError();
      tried += narrow(candidate) + " (error " + std::to_string(error) + ")";
      continue;
    }
    std::string missing;
    if (!resolveAll(module, loadedFunctions, missing)) {
      const DWORD error = GetLastError();
      tried += "function " + missing + " missing in " + modulePath(module) + " (error " + std::to_string(error) + ")";
      // The slots already filled point into the module about to be unloaded. modulePath() above
      // also needs it still loaded.
      loadedFunctions = WpcapFunctions{};
      FreeLibrary(module);
      continue;
    }
    loadedPath = modulePath(module);
    // Last, once table and path are complete, since forwarders may call through the table from
    // here on. The module is never freed after this, which keeps the pointers valid.
    published.store(&loadedFunctions, std::memory_order_release);
    return CaptureLibraryLoad{true, loadedPath, {}};
  }
  return CaptureLibraryLoad{false, {}, "wpcap.dll, tried " + tried};
}

}  // namespace qvt::platform

using qvt::platform::api;

namespace {
constexpr const char* kNotLoaded = "wpcap.dll is not loaded";
}

// The text is 23 characters, so strncpy ends it and fills with zeros up to byte 254; the caller's
// buffer must have room for PCAP_ERRBUF_SIZE bytes.
pcap_t* pcap_open_live(const char* device, int snaplen, int promisc, int timeoutMs, char* errorBuffer) {
  if (const auto* f = api()) return f->openLive(device, snaplen, promisc, timeoutMs, errorBuffer);
  if (errorBuffer) std::strncpy(errorBuffer, kNotLoaded, PCAP_ERRBUF_SIZE - 1);
  return nullptr;
}

int pcap_setbuff(pcap_t* handle, int bytes) {
  const auto* f = api();
  return f ? f->setBuff(handle, bytes) : PCAP_ERROR;
}

char* pcap_geterr(pcap_t* handle) {
  if (const auto* f = api()) return f->getErr(handle);
  // An array of its own, since the return type is a pointer to non-const char and kNotLoaded is
  // const.
  static char notLoaded[] = "wpcap.dll is not loaded";
  return notLoaded;
}

int pcap_compile(pcap_t* handle, bpf_program* program, const char* expression, int optimize, bpf_u_int32 netmask) {
  const auto* f = api();
  return f ? f->compile(handle, program, expression, optimize, netmask) : PCAP_ERROR;
}

int pcap_setfilter(pcap_t* handle, bpf_program* program) {
  const auto* f = api();
  return f ? f->setFilter(handle, program) : PCAP_ERROR;
}

// Doing nothing before a load leaks nothing: pcap_compile() has then failed without touching the
// program.
void pcap_freecode(bpf_program* program) {
  if (const auto* f = api()) f->freeCode(program);
}

int pcap_dispatch(pcap_t* handle, int count, pcap_handler callback, u_char* user) {
  const auto* f = api();
  return f ? f->dispatch(handle, count, callback, user) : PCAP_ERROR;
}

int pcap_loop(pcap_t* handle, int count, pcap_handler callback, u_char* user) {
  const auto* f = api();
  return f ? f->loop(handle, count, callback, user) : PCAP_ERROR;
}

// Before a load `counters` is left unwritten, so the result must be checked before they are read.
int pcap_stats(pcap_t* handle, pcap_stat* counters) {
  const auto* f = api();
  return f ? f->stats(handle, counters) : PCAP_ERROR;
}

void pcap_breakloop(pcap_t* handle) {
  if (const auto* f = api()) f->breakLoop(handle);
}

void pcap_close(pcap_t* handle) {
  if (const auto* f = api()) f->close(handle);
}

// Null before a load, so the result has to be checked before it is waited on.
void* pcap_getevent(pcap_t* handle) {
  const auto* f = api();
  return f ? f->getEvent(handle) : nullptr;
}

int pcap_setnonblock(pcap_t* handle, int nonBlocking, char* errorBuffer) {
  if (const auto* f = api()) return f->setNonBlock(handle, nonBlocking, errorBuffer);
  if (errorBuffer) std::strncpy(errorBuffer, kNotLoaded, PCAP_ERRBUF_SIZE - 1);
  return PCAP_ERROR;
}

// PCAP_ERROR is negative and so cannot be taken for a link type such as DLT_EN10MB (1).
int pcap_datalink(pcap_t* handle) {
  const auto* f = api();
  return f ? f->dataLink(handle) : PCAP_ERROR;
}

// The library itself returns null for a link type it does not know, so callers need a fallback
// text even after a load.
const char* pcap_datalink_val_to_name(int linkType) {
  const auto* f = api();
  return f ? f->dataLinkName(linkType) : nullptr;
}
