#include "platform/udp_socket.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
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

sockaddr_in6 socketAddress(const Ipv6Endpoint& endpoint) {
  sockaddr_in6 address;
  std::memset(&address, 0, sizeof address);
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(endpoint.port);
  std::memcpy(&address.sin6_addr, endpoint.address.data(), endpoint.address.size());
  return address;
}

#if !defined(_WIN32)
// UDP segmentation: the kernel takes a run of datagrams of one size in one buffer and cuts it
// into those datagrams, each with headers of its own, as if they had been sent one by one (the
// last may be shorter). The run passes the stack once instead of once a datagram, which is most
// of what a send costs. A kernel older than 4.18 does not know it and would send the whole buffer
// as one datagram, so it is used only where the socket option answers. A route can still refuse
// it (EIO when its device cannot checksum for it; EMSGSIZE, or EINVAL on older kernels, when a
// datagram is above its MTU, which a datagram sent alone passes in fragments): the process then
// sends datagram by datagram from there on.
std::atomic<bool> kernelSegments{false};
std::atomic<bool> segmentationRefused{false};

void noteWhetherKernelSegments(NativeSocket socket) {
  int size = 0;
  socklen_t length = sizeof size;
  kernelSegments.store(::getsockopt(socket, SOL_UDP, UDP_SEGMENT, &size, &length) == 0, std::memory_order_relaxed);
}

bool segmentationUsable() {
  return kernelSegments.load(std::memory_order_relaxed) && !segmentationRefused.load(std::memory_order_relaxed);
}

bool refusesSegmentation(int error) { return error == EIO || error == EINVAL || error == EMSGSIZE; }

constexpr std::size_t kDatagramsPerCall = 64;
// The kernel's bound on the datagrams of one run, and room for the run's IP and UDP headers within
// the 64 KiB of one IP packet.
constexpr std::size_t kSegmentsPerRun = 64;
constexpr std::size_t kRunBytes = 65000;

// How many datagrams from `first` go as one run: those of the first one's size, and one shorter
// to end it. A single datagram is sent as it is.
std::size_t runLength(const DatagramView* datagrams, std::size_t first, std::size_t end) {
  const std::size_t size = datagrams[first].size;
  if (size == 0) return 1;
  std::size_t bytes = size;
  std::size_t at = first + 1;
  while (at < end && at - first < kSegmentsPerRun && bytes + datagrams[at].size <= kRunBytes) {
    const std::size_t next = datagrams[at].size;
    if (next > size || next == 0) break;
    bytes += next;
    ++at;
    if (next < size) break;
  }
  return at - first;
}
#endif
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
  noteWhetherKernelSegments(socket);
#endif
  return static_cast<SocketHandle>(socket);
}

SocketHandle openUdpSocketV6() {
  const NativeSocket socket = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
#if defined(_WIN32)
  if (socket == INVALID_SOCKET) return kNoSocket;
#else
  if (socket < 0) return kNoSocket;
  // As for IPv4: a collector's ICMPv6 port unreachable and a dropped datagram are reported.
  const int reportErrors = 1;
  ::setsockopt(socket, IPPROTO_IPV6, IPV6_RECVERR, &reportErrors, sizeof reportErrors);
  noteWhetherKernelSegments(socket);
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

int parseIpv6Address(const std::string& text, std::array<std::uint8_t, 16>& address) {
  in6_addr parsed;
  std::memset(&parsed, 0, sizeof parsed);
  const int result = ::inet_pton(AF_INET6, text.c_str(), &parsed);
  if (result == 1) std::memcpy(address.data(), &parsed, address.size());
  return result;
}

namespace {

template <typename Endpoint>
std::int64_t sendOne(SocketHandle socket, const Endpoint& to, const std::uint8_t* data, std::size_t size) {
  if (socket == kNoSocket) return -1;
  const auto address = socketAddress(to);
  const auto* target = reinterpret_cast<const sockaddr*>(&address);
#if defined(_WIN32)
  const int sent = ::sendto(native(socket), reinterpret_cast<const char*>(data), static_cast<int>(size), 0, target,
                            static_cast<int>(sizeof address));
#else
  const ssize_t sent = ::sendto(native(socket), data, size, 0, target, sizeof address);
#endif
  return static_cast<std::int64_t>(sent);
}

template <typename Endpoint>
std::int64_t sendMany(SocketHandle socket, const Endpoint& to, const DatagramView* datagrams, std::size_t count) {
  if (socket == kNoSocket) return -1;
#if defined(_WIN32)
  std::size_t sent = 0;
  for (; sent < count; ++sent) {
    const std::int64_t bytes = sendOne(socket, to, datagrams[sent].data, datagrams[sent].size);
    if (bytes < 0) return sent == 0 ? -1 : static_cast<std::int64_t>(sent);
    if (static_cast<std::uint64_t>(bytes) != datagrams[sent].size) break;
  }
  return static_cast<std::int64_t>(sent);
#else
  auto address = socketAddress(to);
  bool segment = segmentationUsable();
  std::size_t sent = 0;
  while (sent < count) {
    mmsghdr messages[kDatagramsPerCall];
    iovec parts[kDatagramsPerCall];
    alignas(cmsghdr) unsigned char controls[kDatagramsPerCall][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t runs[kDatagramsPerCall];  // datagrams in each message
    std::size_t runBytes[kDatagramsPerCall];
    std::memset(messages, 0, sizeof messages);
    const std::size_t end = std::min(count, sent + kDatagramsPerCall);
    std::size_t messageCount = 0;
    for (std::size_t at = sent; at < end; ++messageCount) {
      const std::size_t run = segment ? runLength(datagrams, at, end) : 1;
      msghdr& header = messages[messageCount].msg_hdr;
      header.msg_name = &address;
      header.msg_namelen = sizeof address;
      header.msg_iov = &parts[at - sent];
      header.msg_iovlen = run;
      runBytes[messageCount] = 0;
      for (std::size_t i = at; i < at + run; ++i) {
        // sendmmsg does not write through the datagram's pointer.
        parts[i - sent].iov_base = const_cast<std::uint8_t*>(datagrams[i].data);
        parts[i - sent].iov_len = datagrams[i].size;
        runBytes[messageCount] += datagrams[i].size;
      }
      if (run > 1) {
        header.msg_control = controls[messageCount];
        header.msg_controllen = sizeof controls[messageCount];
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segmentSize = static_cast<std::uint16_t>(datagrams[at].size);
        std::memcpy(CMSG_DATA(control), &segmentSize, sizeof segmentSize);
      }
      runs[messageCount] = run;
      at += run;
    }
    const int done = ::sendmmsg(native(socket), messages, static_cast<unsigned int>(messageCount), 0);
    if (done < 0) {
      if (runs[0] > 1 && refusesSegmentation(errno)) {
        // Nothing of the run left; it goes again datagram by datagram.
        segmentationRefused.store(true, std::memory_order_relaxed);
        segment = false;
        continue;
      }
      return sent == 0 ? -1 : static_cast<std::int64_t>(sent);
    }
    for (int i = 0; i < done; ++i) {
      if (messages[i].msg_len != runBytes[i]) return static_cast<std::int64_t>(sent);
      sent += runs[i];
    }
    // The call stopped at a datagram that did not go; the next call reports why.
    if (static_cast<std::size_t>(done) < messageCount) break;
  }
  return static_cast<std::int64_t>(sent);
#endif
}

}  // namespace

std::int64_t sendDatagram(SocketHandle socket, const Ipv4Endpoint& to, const std::uint8_t* data, std::size_t size) {
  return sendOne(socket, to, data, size);
}
std::int64_t sendDatagram(SocketHandle socket, const Ipv6Endpoint& to, const std::uint8_t* data, std::size_t size) {
  return sendOne(socket, to, data, size);
}
std::int64_t sendDatagrams(SocketHandle socket, const Ipv4Endpoint& to, const DatagramView* datagrams,
                           std::size_t count) {
  return sendMany(socket, to, datagrams, count);
}
std::int64_t sendDatagrams(SocketHandle socket, const Ipv6Endpoint& to, const DatagramView* datagrams,
                           std::size_t count) {
  return sendMany(socket, to, datagrams, count);
}

}  // namespace qvt::platform
