// Stands in for the platform's datagram sockets (platform/udp_socket.cpp) in the fuzz targets
// that export: it defines every function of that file, so the linker never takes the real one
// from the platform library. A socket is a number, a send copies the datagram into the sink.
#include "support/datagram_sink.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "platform/udp_socket.hpp"

namespace qvt::fuzz {

DatagramSink& datagramSink() {
  static DatagramSink sink;
  return sink;
}

}  // namespace qvt::fuzz

namespace qvt::platform {

SocketHandle openUdpSocketV4() { return 3; }
SocketHandle openUdpSocketV6() { return 4; }

void closeUdpSocket(SocketHandle /*socket*/) {}

int parseIpv4Address(const std::string& text, std::uint32_t& addressNetworkOrder) {
  in_addr parsed{};
  const int result = ::inet_pton(AF_INET, text.c_str(), &parsed);
  if (result == 1) addressNetworkOrder = parsed.s_addr;
  return result;
}

int parseIpv6Address(const std::string& text, std::array<std::uint8_t, 16>& address) {
  in6_addr parsed{};
  const int result = ::inet_pton(AF_INET6, text.c_str(), &parsed);
  if (result == 1) std::memcpy(address.data(), &parsed, address.size());
  return result;
}

namespace {
std::int64_t deliver(SocketHandle socket, const std::uint8_t* data, std::size_t size) {
  fuzz::DatagramSink& sink = fuzz::datagramSink();
  if (socket == kNoSocket) return -1;
  ++sink.sends;
  if (sink.refuseEvery != 0 && sink.sends % sink.refuseEvery == 0) {
    ++sink.refused;
    return -1;
  }
  sink.delivered.emplace_back(data, data + size);
  return static_cast<std::int64_t>(size);
}

std::int64_t deliverMany(SocketHandle socket, const DatagramView* datagrams, std::size_t count) {
  std::size_t sent = 0;
  for (; sent < count; ++sent) {
    if (deliver(socket, datagrams[sent].data, datagrams[sent].size) < 0) break;
  }
  return sent == 0 && count > 0 ? -1 : static_cast<std::int64_t>(sent);
}
}  // namespace

std::int64_t sendDatagram(SocketHandle socket, const Ipv4Endpoint& /*to*/, const std::uint8_t* data, std::size_t size) {
  return deliver(socket, data, size);
}
std::int64_t sendDatagram(SocketHandle socket, const Ipv6Endpoint& /*to*/, const std::uint8_t* data, std::size_t size) {
  return deliver(socket, data, size);
}
std::int64_t sendDatagrams(SocketHandle socket, const Ipv4Endpoint& /*to*/, const DatagramView* datagrams,
                           std::size_t count) {
  return deliverMany(socket, datagrams, count);
}
std::int64_t sendDatagrams(SocketHandle socket, const Ipv6Endpoint& /*to*/, const DatagramView* datagrams,
                           std::size_t count) {
  return deliverMany(socket, datagrams, count);
}

}  // namespace qvt::platform
