// Batched sends reach the collector as the datagrams they were: each one alone, whole and in
// order, whether the kernel cut a run of them out of one buffer or they went one by one.
#include "platform/udp_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/collectors.hpp"
#include "support/veth_namespace.hpp"

namespace qvt::platform {
namespace {

using test::Datagram;
using test::UdpReceiver;

// Datagrams of the given sizes, each filled with bytes of its own, so that a datagram cut at the
// wrong place or two run together show.
std::vector<Datagram> datagramsOfSizes(const std::vector<std::size_t>& sizes) {
  std::vector<Datagram> datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Datagram datagram(sizes[i]);
    for (std::size_t b = 0; b < datagram.size(); ++b) datagram[b] = static_cast<std::uint8_t>(i * 31 + b);
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

// Sends them all in one call to the receiver, and gives what it received.
std::vector<Datagram> sendAndReceive(const std::vector<Datagram>& datagrams, UdpReceiver& receiver) {
  const SocketHandle socket = openUdpSocketV4();
  EXPECT_NE(socket, kNoSocket);
  std::vector<DatagramView> views;
  for (const Datagram& datagram : datagrams) views.push_back({datagram.data(), datagram.size()});
  Ipv4Endpoint to;
  EXPECT_EQ(parseIpv4Address("127.0.0.1", to.addressNetworkOrder), 1);
  to.port = receiver.port();
  EXPECT_EQ(sendDatagrams(socket, to, views.data(), views.size()), static_cast<std::int64_t>(views.size()));
  closeUdpSocket(socket);
  return receiver.receiveAll();
}

std::vector<std::size_t> sizesOf(const std::vector<Datagram>& datagrams) {
  std::vector<std::size_t> sizes;
  for (const Datagram& datagram : datagrams) sizes.push_back(datagram.size());
  return sizes;
}

std::vector<std::size_t> repeated(std::size_t size, std::size_t times) { return std::vector<std::size_t>(times, size); }

std::vector<std::size_t> joined(std::initializer_list<std::vector<std::size_t>> parts) {
  std::vector<std::size_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(UdpSocketTest, RunsOfOneSizeAndLoneDatagramsArriveEachAsSent) {
  // Runs that end with a shorter datagram or with a longer one, lone datagrams between runs, and
  // runs longer than one call takes.
  const std::vector<std::size_t> sizes = joined(
      {repeated(1000, 5), {600}, repeated(1000, 3), {1200}, repeated(4, 3), repeated(1180, 70), {100}, {1180, 1}});
  UdpReceiver receiver;
  const std::vector<Datagram> received = sendAndReceive(datagramsOfSizes(sizes), receiver);
  EXPECT_EQ(sizesOf(received), sizes);
  EXPECT_TRUE(received == datagramsOfSizes(sizes));
}

// A loopback whose MTU is below the datagrams' size refuses them as one run; they still go, one
// by one (and in fragments), and so do the calls after it.
TEST(UdpSocketTest, ARouteThatRefusesRunsStillGetsEveryDatagram) {
  if (!test::VethNamespace::available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
  test::VethNamespace space;
  ASSERT_EQ(std::system(("ip -n " + space.namespaceName() + " link set lo up mtu 1100").c_str()), 0);
  const std::vector<Datagram> sent = datagramsOfSizes(repeated(1200, 12));
  std::vector<Datagram> first;
  std::vector<Datagram> second;
  bool entered = false;
  // Sockets stay in the namespace they were made in; only this thread enters it.
  std::thread inside([&] {
    const int ns = open(("/var/run/netns/" + space.namespaceName()).c_str(), O_RDONLY | O_CLOEXEC);
    entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    if (!entered) return;
    UdpReceiver receiver;
    first = sendAndReceive(sent, receiver);
    second = sendAndReceive(sent, receiver);
  });
  inside.join();
  ASSERT_TRUE(entered);
  EXPECT_EQ(sizesOf(first), sizesOf(sent));
  EXPECT_TRUE(first == sent);
  EXPECT_EQ(sizesOf(second), sizesOf(sent));
  EXPECT_TRUE(second == sent);
}

}  // namespace
}  // namespace qvt::platform
