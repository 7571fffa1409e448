// Heap allocations of whole replays, counted by taking over malloc for the process. Two captures
// of the same flows over the same packet time, the second with more packets, give the same
// batches, tables and cycles; the allocations that the extra packets add, divided by their
// number, are what one packet costs in steady state.
//
//   qvt_replay_allocations SMALLER.pcap LARGER.pcap
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../capture/allocation_counter.hpp"
#include "entry/engine.hpp"

namespace {

// A bound socket that nothing reads: the exported datagrams go somewhere and are dropped.
int discardSocket(std::uint16_t& port) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return socket;
}

struct Counted {
  std::uint64_t packets = 0;
  std::size_t allocations = 0;
  bool ok = false;
};

Counted replayCounted(const std::string& file, std::uint16_t port) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("qvt-allocations-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "conf/sensor");
  std::filesystem::create_directories(home / "logs");
  std::ofstream(home / "conf/sensor/Conf.properties") << "KRT_IP=127.0.0.1\nLISTENER_PORT=" << port << "\nLOGLEVEL=1\n";
  Counted counted;
  {
    qvt::Engine engine;
    const std::size_t before = qvt::bench::allocationCount();
    const qvt::Engine::ReplayReport report = engine.replay(home.string() + "/0", file);
    counted.allocations = qvt::bench::allocationCount() - before;
    counted.packets = report.packetsRead;
    counted.ok = report.outcome == qvt::ReplayOutcome::ReadToEnd;
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return counted;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SMALLER.pcap LARGER.pcap\n", argv[0]);
    return 2;
  }
  std::uint16_t port = 0;
  const int sink = discardSocket(port);
  if (sink < 0) return 1;
  const Counted smaller = replayCounted(argv[1], port);
  const Counted larger = replayCounted(argv[2], port);
  ::close(sink);
  if (!smaller.ok || !larger.ok || larger.packets <= smaller.packets) return 1;
  const double perPacket = (static_cast<double>(larger.allocations) - static_cast<double>(smaller.allocations)) /
                           static_cast<double>(larger.packets - smaller.packets);
  std::printf("allocations %zu for %llu packets, %zu for %llu packets: %.6f per packet\n", smaller.allocations,
              static_cast<unsigned long long>(smaller.packets), larger.allocations,
              static_cast<unsigned long long>(larger.packets), perPacket);
  return 0;
}
