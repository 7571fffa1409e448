// A network namespace of the test's own with a veth pair: one end stays in the root namespace
// (capture there), the other sits in the namespace and sends crafted frames or replays a capture
// file. Everything is removed when the object goes, also when a test fails; what a killed test
// process left behind is removed by the next one. Needs root and `ip` (iproute2).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qvt::test {

class VethNamespace {
 public:
  // Whether this process may make namespaces and links.
  static bool available() { return geteuid() == 0 && std::system("ip -V >/dev/null 2>&1") == 0; }

  VethNamespace() {
    removeLeftovers();
    static std::atomic<int> serial{0};
    const std::string id = std::to_string(getpid()) + "x" + std::to_string(serial.fetch_add(1));
    namespace_ = "qvt-" + id;
    host_ = "qvh" + id;
    peer_ = "qvp" + id;
    if (host_.size() >= IFNAMSIZ) throw std::runtime_error("interface name too long: " + host_);
    try {
      run("ip netns add " + namespace_);
      makePair();
    } catch (...) {
      removeAll();
      throw;
    }
  }

  // Deletes the pair and makes it again with the same names, as a driver reset or a re-created
  // virtual interface does: a capture of the old host end gets nothing more.
  void recreatePair() {
    if (sender_ >= 0) close(sender_);
    sender_ = -1;
    run("ip link del " + host_);
    makePair();
  }
  ~VethNamespace() { removeAll(); }
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  // The end in the root namespace, where a capture listens.
  const std::string& hostInterface() const { return host_; }
  // The end inside the namespace, from which frames are sent.
  const std::string& peerInterface() const { return peer_; }
  const std::string& namespaceName() const { return namespace_; }

  // Sends one whole Ethernet frame out of the namespace end; it arrives at the host end.
  void sendFrame(std::span<const std::uint8_t> frame) const {
    if (send(sender_, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) {
      throw std::runtime_error("send on " + peer_ + " failed");
    }
  }
  void sendFrames(const std::vector<std::vector<std::uint8_t>>& frames, std::chrono::microseconds gap = {}) const {
    for (const auto& frame : frames) {
      sendFrame(frame);
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
  }

  // Runs a shell command inside the namespace, bounded by `limitSeconds`; its exit status.
  int runInNamespace(const std::string& command, int limitSeconds = 60) const {
    return std::system(("ip netns exec " + namespace_ + " timeout " + std::to_string(limitSeconds) + " sh -c '" +
                        command + "' >/dev/null 2>&1")
                           .c_str());
  }
  // Replays a capture file out of the namespace end with tcpreplay (`options` as tcpreplay takes them).
  int replayFromNamespace(const std::string& pcapFile, const std::string& options = "--topspeed") const {
    return runInNamespace("tcpreplay -q -i " + peer_ + " " + options + " " + pcapFile);
  }

 private:
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  // Clean-up is best effort: what is already gone need not be removed.
  static void ignoreStatus(int) {}
  static void writeProcFile(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
  }

  // Namespaces named after a process that no longer runs were left by a test that was killed.
  static void removeLeftovers() {
    ignoreStatus(
        std::system("for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^qvt-[0-9]*x[0-9]*$'); do "
                    "pid=${ns#qvt-}; pid=${pid%%x*}; [ -d /proc/$pid ] || ip netns del $ns; done >/dev/null 2>&1"));
  }

  void makePair() {
    run("ip link add " + host_ + " type veth peer name " + peer_ + " netns " + namespace_);
    // No IPv6 on either end: an interface with no address of any kind sends nothing by itself,
    // so every frame the capture sees is one the test sent.
    writeProcFile("/proc/sys/net/ipv6/conf/" + host_ + "/disable_ipv6", "1");
    run("ip netns exec " + namespace_ + " sh -c 'echo 1 > /proc/sys/net/ipv6/conf/" + peer_ + "/disable_ipv6'");
    run("ip link set " + host_ + " up");
    run("ip -n " + namespace_ + " link set " + peer_ + " up");
    openSender();
  }

  void openSender() {
    // The socket stays in the namespace it was made in; only the helper thread enters it.
    std::string error;
    std::thread enter([&] {
      const int ns = open(("/var/run/netns/" + namespace_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        error = "cannot enter " + namespace_;
      } else {
        sender_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_ifindex = static_cast<int>(if_nametoindex(peer_.c_str()));
        if (sender_ < 0 || address.sll_ifindex == 0 ||
            bind(sender_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          error = "cannot open a raw socket on " + peer_;
        }
      }
      if (ns >= 0) close(ns);
    });
    enter.join();
    if (!error.empty()) throw std::runtime_error(error);
  }

  void removeAll() noexcept {
    if (sender_ >= 0) close(sender_);
    sender_ = -1;
    // Removing the namespace removes the pair with it; the host end goes explicitly in case the
    // namespace never got its end.
    if (!namespace_.empty()) ignoreStatus(std::system(("ip netns del " + namespace_ + " >/dev/null 2>&1").c_str()));
    if (!host_.empty()) ignoreStatus(std::system(("ip link del " + host_ + " >/dev/null 2>&1").c_str()));
  }

  std::string namespace_;
  std::string host_;
  std::string peer_;
  int sender_ = -1;
};

// A test with its own namespace and veth pair; skipped where the process may not make them.
class VethTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VethNamespace::available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    veth_ = std::make_unique<VethNamespace>();
  }
  void TearDown() override { veth_.reset(); }

  VethNamespace& veth() { return *veth_; }

 private:
  std::unique_ptr<VethNamespace> veth_;
};

}  // namespace qvt::test
