#include "platform/udp_socket.hpp"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace qvt::platform {

#if defined(_WIN32)
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

namespace {
NativeSocket native(SocketHandle socket) { return static_cast<NativeSocket>(socket); }

sockaddr_in socketAddress(const Ipv4Endpoint& endpoint) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = endpoint.addressNetworkOrder;
  return address;
}
}  // namespace

SocketHandle openUdpSocketV4() {
  const NativeSocket socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
#if defined(_WIN32)
  if (socket == INVALID_SOCKET) return kNoSocket;
#else
  if (socket < 0) return kNoSocket;
  // Without it Linux keeps an ICMP error of an unconnected socket to itself, and a collector that
  // refuses every datagram looks like one that takes them. It also makes a datagram that the
  // interface's queue drops (ENOBUFS) a failed send instead of a silent loss. An IPv4 datagram
  // socket always takes the option.
  const int reportErrors = 1;
  ::setsockopt(socket, IPPROTO_IP, IP_RECVERR, &reportErrors, sizeof reportErrors);
#endif
  return static_cast<SocketHandle>(socket);
}

void closeUdpSocket(SocketHandle socket) {
  if (socket == kNoSocket) return;
#if defined(_WIN32)
  ::closesocket(native(socket));
#else
  ::close(native(socket));
#endif
}

int parseIpv4Address(const std::string& text, std::uint32_t& addressNetworkOrder) {
  in_addr parsed;
  std::memset(&parsed, 0, sizeof parsed);
  const int result = ::inet_pton(AF_INET, text.c_str(), &parsed);
  if (result == 1) addressNetworkOrder = parsed.s_addr;
  return result;
}

std::int64_t sendDatagram(SocketHandle socket, const Ipv4Endpoint& to, const std::uint8_t* data, std::size_t size) {
  if (socket == kNoSocket) return -1;
  const sockaddr_in address = socketAddress(to);
  const auto* target = reinterpret_cast<const sockaddr*>(&address);
#if defined(_WIN32)
  const int sent = ::sendto(native(socket), reinterpret_cast<const char*>(data), static_cast<int>(size), 0, target,
                            static_cast<int>(sizeof address));
#else
  const ssize_t sent = ::sendto(native(socket), data, size, 0, target, sizeof address);
#endif
  return static_cast<std::int64_t>(sent);
}

std::int64_t sendDatagrams(SocketHandle socket, const Ipv4Endpoint& to, const DatagramView* datagrams,
                           std::size_t count) {
  if (socket == kNoSocket) return -1;
#if defined(_WIN32)
  std::size_t sent = 0;
  for (; sent < count; ++sent) {
    const std::int64_t bytes = sendDatagram(socket, to, datagrams[sent].data, datagrams[sent].size);
    if (bytes < 0) return sent == 0 ? -1 : static_cast<std::int64_t>(sent);
    if (static_cast<std::uint64_t>(bytes) != datagrams[sent].size) break;
  }
  return static_cast<std::int64_t>(sent);
#else
  constexpr std::size_t kPerCall = 64;
  sockaddr_in address = socketAddress(to);
  std::size_t sent = 0;
  while (sent < count) {
    mmsghdr messages[kPerCall];
    iovec parts[kPerCall];
    const std::size_t batch = std::min(kPerCall, count - sent);
    std::memset(messages, 0, sizeof messages);
    for (std::size_t i = 0; i < batch; ++i) {
      // sendmmsg does not write through the datagram's pointer.
      parts[i].iov_base = const_cast<std::uint8_t*>(datagrams[sent + i].data);
      parts[i].iov_len = datagrams[sent + i].size;
      messages[i].msg_hdr.msg_name = &address;
      messages[i].msg_hdr.msg_namelen = sizeof address;
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int done = ::sendmmsg(native(socket), messages, static_cast<unsigned int>(batch), 0);
    if (done < 0) return sent == 0 ? -1 : static_cast<std::int64_t>(sent);
    for (int i = 0; i < done; ++i) {
      if (messages[i].msg_len != datagrams[sent].size) return static_cast<std::int64_t>(sent);
      ++sent;
    }
    // The call stopped at a datagram that did not go; the next call reports why.
    if (static_cast<std::size_t>(done) < batch) break;
  }
  return static_cast<std::int64_t>(sent);
#endif
}

}  // namespace qvt::platform
