#include "platform/interface_index.hpp"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string_view>
#else
#include <net/if.h>
#endif

namespace qvt::platform {

#if defined(_WIN32)

// The IP helper is loaded only for this look-up, from the system folder, so that the library
// imports no more than the system's own base DLLs.
std::uint32_t interfaceIndex(const std::string& name) {
  constexpr std::string_view kDriverPrefix = "\\Device\\NPF_";
  std::string_view adapter = name;
  if (adapter.substr(0, kDriverPrefix.size()) == kDriverPrefix) adapter.remove_prefix(kDriverPrefix.size());
  if (adapter.empty() || adapter.size() > 256) return 0;
  std::wstring tcpipName = L"\\DEVICE\\TCPIP_";
  for (const char c : adapter) tcpipName.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));

  HMODULE helper = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (helper == nullptr) return 0;
  using GetAdapterIndexFunction = DWORD(WINAPI*)(LPWSTR, PULONG);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the platform's way to a looked-up function
  const auto getAdapterIndex = reinterpret_cast<GetAdapterIndexFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(helper, "GetAdapterIndex")));
  ULONG index = 0;
  if (getAdapterIndex == nullptr || getAdapterIndex(tcpipName.data(), &index) != NO_ERROR) index = 0;
  FreeLibrary(helper);
  return static_cast<std::uint32_t>(index);
}

#else

std::uint32_t interfaceIndex(const std::string& name) {
  if (name.empty()) return 0;
  return if_nametoindex(name.c_str());
}

#endif

}  // namespace qvt::platform
