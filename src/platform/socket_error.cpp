#include "platform/socket_error.hpp"

#if defined(_WIN32)
#include <winsock2.h>  // with windows.h (FormatMessageA), in the order Winsock needs
#else
#include <cerrno>
#include <system_error>
#endif

namespace qvt::platform {

#if defined(_WIN32)
int lastSocketError() { return WSAGetLastError(); }

bool isRefusedByPeer(int error) { return error == WSAECONNRESET || error == WSAECONNREFUSED; }

std::string socketErrorText(int error) {
  char text[256] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error),
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  std::string message(text, length);
  // The system's texts end with a full stop and a line end; a record carries neither.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty()) message = "Windows Sockets error";
  return message + " (" + std::to_string(error) + ")";
}
#else
int lastSocketError() { return errno; }

bool isRefusedByPeer(int error) { return error == ECONNREFUSED; }

std::string socketErrorText(int error) { return std::system_category().message(error); }
#endif

}  // namespace qvt::platform
