// UDP datagram sockets of either address family: BSD sockets on Linux, Winsock on Windows. The library never starts
// Winsock itself; the host process has done that before the first socket is made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvt::platform {

// The platform's handle widened to one type; INVALID_SOCKET and -1 both read as kNoSocket.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

struct Ipv4Endpoint {
  std::uint32_t addressNetworkOrder = 0;  // the four address bytes as they go on the wire
  std::uint16_t port = 0;                 // host order
};

struct Ipv6Endpoint {
  std::array<std::uint8_t, 16> address{};  // as they go on the wire
  std::uint16_t port = 0;                  // host order
};

// An unbound, unconnected UDP socket of the IPv4 family; kNoSocket when the platform refuses. A
// later send reports it when the collector refused an earlier datagram (socket_error.hpp): Linux
// does so for an unconnected socket only with IP_RECVERR, which is set here; Windows without one.
// The socket stays unconnected, so that the system picks the source address for every datagram
// and a change of the host's addresses never leaves the socket tied to one that is gone.
SocketHandle openUdpSocketV4();
// The same for the IPv6 family; kNoSocket also on a host without IPv6.
SocketHandle openUdpSocketV6();
void closeUdpSocket(SocketHandle socket);

// The platform's text-to-address conversion for IPv4: 1 for a dotted address (written to
// `addressNetworkOrder`), 0 for any other text, -1 when the conversion itself fails.
int parseIpv4Address(const std::string& text, std::uint32_t& addressNetworkOrder);
// The same for IPv6 text, as RFC 4291 writes it (no brackets, no zone).
int parseIpv6Address(const std::string& text, std::array<std::uint8_t, 16>& address);

// Sends one datagram with flags 0; the byte count the platform reports, or -1 with the reason in
// lastSocketError().
std::int64_t sendDatagram(SocketHandle socket, const Ipv4Endpoint& to, const std::uint8_t* data, std::size_t size);
std::int64_t sendDatagram(SocketHandle socket, const Ipv6Endpoint& to, const std::uint8_t* data, std::size_t size);

struct DatagramView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Sends `count` datagrams in order, each one datagram with flags 0, in as few system calls as the
// platform allows: on Linux sendmmsg, with each run of datagrams of one size handed to the kernel
// to cut (UDP segmentation) where it can; Windows sends them one by one. Returns how many datagrams
// left in full before the first that did not, or -1 when the first did not, with the reason in
// lastSocketError(). The datagrams after a failed one are not sent.
std::int64_t sendDatagrams(SocketHandle socket, const Ipv4Endpoint& to, const DatagramView* datagrams,
                           std::size_t count);
std::int64_t sendDatagrams(SocketHandle socket, const Ipv6Endpoint& to, const DatagramView* datagrams,
                           std::size_t count);

}  // namespace qvt::platform
