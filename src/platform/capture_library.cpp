// The packet-capture library, loaded at run time, and the forwarders through which the capture
// code calls it. One shape on both platforms: a table of the library's functions, filled from the
// first candidate that has them all and published once full; the forwarders call through it.
#include "platform/capture_library.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/pcap_api.hpp"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace qvt::platform {
namespace {

// The library's functions, each slot named after its function.
struct PcapFunctions {
  decltype(&::pcap_geterr) pcap_geterr = nullptr;
  decltype(&::pcap_compile) pcap_compile = nullptr;
  decltype(&::pcap_setfilter) pcap_setfilter = nullptr;
  decltype(&::pcap_freecode) pcap_freecode = nullptr;
  decltype(&::pcap_dispatch) pcap_dispatch = nullptr;
  decltype(&::pcap_loop) pcap_loop = nullptr;
  decltype(&::pcap_stats) pcap_stats = nullptr;
  decltype(&::pcap_breakloop) pcap_breakloop = nullptr;
  decltype(&::pcap_close) pcap_close = nullptr;
  decltype(&::pcap_setnonblock) pcap_setnonblock = nullptr;
  decltype(&::pcap_datalink) pcap_datalink = nullptr;
  decltype(&::pcap_datalink_val_to_name) pcap_datalink_val_to_name = nullptr;
#if defined(_WIN32)
  decltype(&::pcap_open_live) pcap_open_live = nullptr;
  decltype(&::pcap_setbuff) pcap_setbuff = nullptr;
  decltype(&::pcap_getevent) pcap_getevent = nullptr;
#else
  decltype(&::pcap_create) pcap_create = nullptr;
  decltype(&::pcap_set_snaplen) pcap_set_snaplen = nullptr;
  decltype(&::pcap_set_promisc) pcap_set_promisc = nullptr;
  decltype(&::pcap_set_timeout) pcap_set_timeout = nullptr;
  decltype(&::pcap_set_buffer_size) pcap_set_buffer_size = nullptr;
  decltype(&::pcap_activate) pcap_activate = nullptr;
  decltype(&::pcap_statustostr) pcap_statustostr = nullptr;
  decltype(&::pcap_get_selectable_fd) pcap_get_selectable_fd = nullptr;
  decltype(&::pcap_open_offline) pcap_open_offline = nullptr;
  decltype(&::pcap_fopen_offline) pcap_fopen_offline = nullptr;
  decltype(&::pcap_next_ex) pcap_next_ex = nullptr;
  decltype(&::pcap_lib_version) pcap_lib_version = nullptr;
  // Optional: see pcap_api.hpp.
  decltype(&::pcap_open_dead) pcap_open_dead = nullptr;
  decltype(&::pcap_dump_open) pcap_dump_open = nullptr;
  decltype(&::pcap_dump) pcap_dump = nullptr;
  decltype(&::pcap_dump_close) pcap_dump_close = nullptr;
#endif
};

std::mutex loadMutex;  // one load at a time; guards loadedFunctions and loadedPath while they are filled
PcapFunctions loadedFunctions;
std::string loadedPath;
// Null until a load succeeded; the release store publishes the filled table to every thread.
std::atomic<const PcapFunctions*> published{nullptr};

const PcapFunctions* api() { return published.load(std::memory_order_acquire); }

#if defined(_WIN32)

using LibraryHandle = HMODULE;

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

std::string libraryPath(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

// Null with the reason in `error` when the candidate does not load.
HMODULE openLibrary(const std::wstring& candidate, std::string& error) {
  // A full path: the library's own folder is searched for what it needs in turn (Npcap's
  // Packet.dll), without changing the search path of the whole process.
  const bool fullPath = candidate.find(L'\\') != std::wstring::npos;
  const HMODULE module = LoadLibraryExW(candidate.c_str(), nullptr, fullPath ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (!module) error = narrow(candidate) + " (error " + std::to_string(GetLastError()) + ")";
  return module;
}

void* findFunction(HMODULE module, const char* name) {
  // Through the generic function pointer type, which converts to and from every other.
  return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::string missingFunction(HMODULE module, const char* name) {
  return "function " + std::string(name) + " missing in " + libraryPath(module) + " (error " +
         std::to_string(GetLastError()) + ")";
}

void closeLibrary(HMODULE module) { FreeLibrary(module); }

std::string describeFailure(const std::string& tried) { return "wpcap.dll, tried " + tried; }

#else

using LibraryHandle = void*;

std::string lastLoaderError() {
  const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe): called under the load's lock
  return text ? text : "unknown error";
}

std::string libraryPath(void* library) {
  link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

void* openLibrary(const std::string& candidate, std::string& error) {
  // Every reference resolved now: a library that cannot be completed fails here, never at a
  // later call. Local: its symbols serve only the lookups below.
  void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) error = candidate + " (" + lastLoaderError() + ")";
  return library;
}

void* findFunction(void* library, const char* name) {
  dlerror();  // NOLINT(concurrency-mt-unsafe): called under the load's lock
  return dlsym(library, name);
}

std::string missingFunction(void* library, const char* name) {
  return "function " + std::string(name) + " missing in " + libraryPath(library);
}

void closeLibrary(void* library) { dlclose(library); }

std::string describeFailure(const std::string& tried) { return "tried " + tried; }

#endif

template <typename Function>
bool resolve(LibraryHandle library, const char* name, bool required, Function& slot, std::string& missing) {
  void* address = findFunction(library, name);
  if (!address) {
    if (!required) return true;
    missing = missingFunction(library, name);
    return false;
  }
  slot = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
  return true;
}

// A library that lacks a required function is refused, naming it; an optional one that is
// missing leaves its forwarder failing.
bool resolveAll(LibraryHandle library, PcapFunctions& f, std::string& missing) {
  if (!resolve(library, "pcap_geterr", true, f.pcap_geterr, missing)) return false;
  if (!resolve(library, "pcap_compile", true, f.pcap_compile, missing)) return false;
  if (!resolve(library, "pcap_setfilter", true, f.pcap_setfilter, missing)) return false;
  if (!resolve(library, "pcap_freecode", true, f.pcap_freecode, missing)) return false;
  if (!resolve(library, "pcap_dispatch", true, f.pcap_dispatch, missing)) return false;
  if (!resolve(library, "pcap_loop", true, f.pcap_loop, missing)) return false;
  if (!resolve(library, "pcap_stats", true, f.pcap_stats, missing)) return false;
  if (!resolve(library, "pcap_breakloop", true, f.pcap_breakloop, missing)) return false;
  if (!resolve(library, "pcap_close", true, f.pcap_close, missing)) return false;
  if (!resolve(library, "pcap_setnonblock", true, f.pcap_setnonblock, missing)) return false;
  if (!resolve(library, "pcap_datalink", true, f.pcap_datalink, missing)) return false;
  if (!resolve(library, "pcap_datalink_val_to_name", true, f.pcap_datalink_val_to_name, missing)) return false;
#if defined(_WIN32)
  if (!resolve(library, "pcap_open_live", true, f.pcap_open_live, missing)) return false;
  if (!resolve(library, "pcap_setbuff", true, f.pcap_setbuff, missing)) return false;
  if (!resolve(library, "pcap_getevent", true, f.pcap_getevent, missing)) return false;
#else
  if (!resolve(library, "pcap_create", true, f.pcap_create, missing)) return false;
  if (!resolve(library, "pcap_set_snaplen", true, f.pcap_set_snaplen, missing)) return false;
  if (!resolve(library, "pcap_set_promisc", true, f.pcap_set_promisc, missing)) return false;
  if (!resolve(library, "pcap_set_timeout", true, f.pcap_set_timeout, missing)) return false;
  if (!resolve(library, "pcap_set_buffer_size", true, f.pcap_set_buffer_size, missing)) return false;
  if (!resolve(library, "pcap_activate", true, f.pcap_activate, missing)) return false;
  if (!resolve(library, "pcap_statustostr", true, f.pcap_statustostr, missing)) return false;
  if (!resolve(library, "pcap_get_selectable_fd", true, f.pcap_get_selectable_fd, missing)) return false;
  if (!resolve(library, "pcap_open_offline", true, f.pcap_open_offline, missing)) return false;
  if (!resolve(library, "pcap_fopen_offline", true, f.pcap_fopen_offline, missing)) return false;
  if (!resolve(library, "pcap_next_ex", true, f.pcap_next_ex, missing)) return false;
  if (!resolve(library, "pcap_lib_version", true, f.pcap_lib_version, missing)) return false;
  resolve(library, "pcap_open_dead", false, f.pcap_open_dead, missing);
  resolve(library, "pcap_dump_open", false, f.pcap_dump_open, missing);
  resolve(library, "pcap_dump", false, f.pcap_dump, missing);
  resolve(library, "pcap_dump_close", false, f.pcap_dump_close, missing);
#endif
  return true;
}

}  // namespace

std::vector<LibraryName> captureLibraryCandidates() {
#if defined(_WIN32)
  std::vector<std::wstring> candidates;
  std::wstring system(MAX_PATH, L'\0');
  const UINT length = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (length > 0 && length < system.size()) {
    system.resize(length);
    candidates.push_back(system + L"\\Npcap\\wpcap.dll");
  }
  candidates.emplace_back(L"wpcap.dll");
  return candidates;
#else
  return {"libpcap.so.1", "libpcap.so.0.8", "libpcap.so"};
#endif
}

CaptureLibraryLoad loadCaptureLibrary() { return loadCaptureLibrary(captureLibraryCandidates()); }

CaptureLibraryLoad loadCaptureLibrary(const std::vector<LibraryName>& candidates) {
  std::lock_guard lock(loadMutex);
  if (api()) return CaptureLibraryLoad{true, loadedPath, {}};

  std::string tried;
  for (const LibraryName& candidate : candidates) {
    if (!tried.empty()) tried += ", ";
    std::string error;
    LibraryHandle library = openLibrary(candidate, error);
    if (!library) {
      tried += error;
      continue;
    }
    std::string missing;
    if (!resolveAll(library, loadedFunctions, missing)) {
#if defined(_WIN32)
      tried += missing;
#else
      tried.append(candidate).append(" (").append(missing).append(")");
#endif
      loadedFunctions = PcapFunctions{};
      closeLibrary(library);
      continue;
    }
    loadedPath = libraryPath(library);
    published.store(&loadedFunctions, std::memory_order_release);
    return CaptureLibraryLoad{true, loadedPath, {}};
  }
  return CaptureLibraryLoad{false, {}, describeFailure(tried)};
}

}  // namespace qvt::platform

using qvt::platform::api;

namespace {

#if defined(_WIN32)
char kNotLoaded[] = "wpcap.dll is not loaded";
#else
char kNotLoaded[] = "the packet capture library is not loaded";
#endif

void notLoaded(char* errorBuffer) {
  if (errorBuffer) std::strncpy(errorBuffer, kNotLoaded, PCAP_ERRBUF_SIZE - 1);
}

}  // namespace

char* pcap_geterr(pcap_t* handle) {
  if (const auto* f = api()) return f->pcap_geterr(handle);
  return kNotLoaded;
}

int pcap_compile(pcap_t* handle, bpf_program* program, const char* expression, int optimize, bpf_u_int32 netmask) {
  const auto* f = api();
  return f ? f->pcap_compile(handle, program, expression, optimize, netmask) : PCAP_ERROR;
}

int pcap_setfilter(pcap_t* handle, bpf_program* program) {
  const auto* f = api();
  return f ? f->pcap_setfilter(handle, program) : PCAP_ERROR;
}

void pcap_freecode(bpf_program* program) {
  if (const auto* f = api()) f->pcap_freecode(program);
}

int pcap_dispatch(pcap_t* handle, int count, pcap_handler callback, u_char* user) {
  const auto* f = api();
  return f ? f->pcap_dispatch(handle, count, callback, user) : PCAP_ERROR;
}

int pcap_loop(pcap_t* handle, int count, pcap_handler callback, u_char* user) {
  const auto* f = api();
  return f ? f->pcap_loop(handle, count, callback, user) : PCAP_ERROR;
}

int pcap_stats(pcap_t* handle, pcap_stat* counters) {
  const auto* f = api();
  return f ? f->pcap_stats(handle, counters) : PCAP_ERROR;
}

void pcap_breakloop(pcap_t* handle) {
  if (const auto* f = api()) f->pcap_breakloop(handle);
}

void pcap_close(pcap_t* handle) {
  if (const auto* f = api()) f->pcap_close(handle);
}

int pcap_setnonblock(pcap_t* handle, int nonBlocking, char* errorBuffer) {
  if (const auto* f = api()) return f->pcap_setnonblock(handle, nonBlocking, errorBuffer);
  notLoaded(errorBuffer);
  return PCAP_ERROR;
}

int pcap_datalink(pcap_t* handle) {
  const auto* f = api();
  return f ? f->pcap_datalink(handle) : PCAP_ERROR;
}

const char* pcap_datalink_val_to_name(int linkType) {
  const auto* f = api();
  return f ? f->pcap_datalink_val_to_name(linkType) : nullptr;
}

#if defined(_WIN32)

pcap_t* pcap_open_live(const char* device, int snaplen, int promisc, int timeoutMs, char* errorBuffer) {
  if (const auto* f = api()) return f->pcap_open_live(device, snaplen, promisc, timeoutMs, errorBuffer);
  notLoaded(errorBuffer);
  return nullptr;
}

int pcap_setbuff(pcap_t* handle, int bytes) {
  const auto* f = api();
  return f ? f->pcap_setbuff(handle, bytes) : PCAP_ERROR;
}

void* pcap_getevent(pcap_t* handle) {
  const auto* f = api();
  return f ? f->pcap_getevent(handle) : nullptr;
}

#else

pcap_t* pcap_create(const char* device, char* errorBuffer) {
  if (const auto* f = api()) return f->pcap_create(device, errorBuffer);
  notLoaded(errorBuffer);
  return nullptr;
}

int pcap_set_snaplen(pcap_t* handle, int snaplen) {
  const auto* f = api();
  return f ? f->pcap_set_snaplen(handle, snaplen) : PCAP_ERROR;
}

int pcap_set_promisc(pcap_t* handle, int promisc) {
  const auto* f = api();
  return f ? f->pcap_set_promisc(handle, promisc) : PCAP_ERROR;
}

int pcap_set_timeout(pcap_t* handle, int timeoutMs) {
  const auto* f = api();
  return f ? f->pcap_set_timeout(handle, timeoutMs) : PCAP_ERROR;
}

int pcap_set_buffer_size(pcap_t* handle, int bytes) {
  const auto* f = api();
  return f ? f->pcap_set_buffer_size(handle, bytes) : PCAP_ERROR;
}

int pcap_activate(pcap_t* handle) {
  const auto* f = api();
  return f ? f->pcap_activate(handle) : PCAP_ERROR;
}

const char* pcap_statustostr(int status) {
  const auto* f = api();
  return f ? f->pcap_statustostr(status) : kNotLoaded;
}

int pcap_get_selectable_fd(pcap_t* handle) {
  const auto* f = api();
  return f ? f->pcap_get_selectable_fd(handle) : PCAP_ERROR;
}

pcap_t* pcap_open_offline(const char* path, char* errorBuffer) {
  if (const auto* f = api()) return f->pcap_open_offline(path, errorBuffer);
  notLoaded(errorBuffer);
  return nullptr;
}

pcap_t* pcap_fopen_offline(std::FILE* file, char* errorBuffer) {
  if (const auto* f = api()) return f->pcap_fopen_offline(file, errorBuffer);
  notLoaded(errorBuffer);
  return nullptr;
}

int pcap_next_ex(pcap_t* handle, pcap_pkthdr** header, const u_char** bytes) {
  const auto* f = api();
  return f ? f->pcap_next_ex(handle, header, bytes) : PCAP_ERROR;
}

const char* pcap_lib_version() {
  const auto* f = api();
  return f ? f->pcap_lib_version() : kNotLoaded;
}

pcap_t* pcap_open_dead(int linkType, int snaplen) {
  const auto* f = api();
  return f && f->pcap_open_dead ? f->pcap_open_dead(linkType, snaplen) : nullptr;
}

pcap_dumper_t* pcap_dump_open(pcap_t* handle, const char* path) {
  const auto* f = api();
  return f && f->pcap_dump_open ? f->pcap_dump_open(handle, path) : nullptr;
}

void pcap_dump(u_char* dumper, const pcap_pkthdr* header, const u_char* bytes) {
  const auto* f = api();
  if (f && f->pcap_dump) f->pcap_dump(dumper, header, bytes);
}

void pcap_dump_close(pcap_dumper_t* dumper) {
  const auto* f = api();
  if (f && f->pcap_dump_close) f->pcap_dump_close(dumper);
}

#endif
