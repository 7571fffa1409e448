// Real collectors for tests: tshark decoding what a socket on 127.0.0.1 received, and nfcapd
// listening on 127.0.0.1, each at a free port, each stopped when the test ends. Plus a plain UDP
// receiver for byte-level checks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvt::test {

using Datagram = std::vector<std::uint8_t>;

// True when `program` is found on PATH.
bool programAvailable(const std::string& program);

// A UDP port on 127.0.0.1 that nothing was bound to a moment ago.
std::uint16_t freeUdpPort();

// Sends one datagram from a fresh socket to 127.0.0.1:port.
void sendUdp(std::uint16_t port, const Datagram& payload);

// A socket bound on 127.0.0.1 at a free port, receiving what is sent to it.
class UdpReceiver {
 public:
  enum class Family { IPv4, IPv6 };
  // Bound to the loopback address of the family (127.0.0.1 or ::1) on a port of the system's choice.
  explicit UdpReceiver(Family family = Family::IPv4);
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  // The next datagram, or nothing once `timeout` has passed without one.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // The same, with the port it was sent from.
  std::optional<std::pair<Datagram, std::uint16_t>> receiveWithSource(std::chrono::milliseconds timeout);
  // Every datagram that arrives until none has come for `quiet`.
  std::vector<Datagram> receiveAll(std::chrono::milliseconds quiet = std::chrono::milliseconds(100));

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

struct CommandResult {
  int exitStatus = -1;  // the exit status, or -1 when the program did not end normally in time
  std::string output;   // standard output
  std::string errors;   // standard error
};

// Runs a program to its end, at most `timeout` (then it is killed).
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(60));

// One started program whose output goes to files; stopped (and killed if it must) at the end.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
               const std::filesystem::path& errorFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  // Sends `signal` without waiting.
  void signal(int signal);
  // Sends `signal` and waits up to `timeout` for the end; kills it after that. The exit status,
  // or -1 when it had to be killed or ended by a signal.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// tshark decoding the datagrams that a socket bound at 127.0.0.1:port() received, each as it
// arrived: a collector's view. (A capture on the loopback interface would not do: the sender may
// hand the kernel a run of datagrams in one buffer, which the interface shows as one packet and
// only the receiving socket sees cut into the datagrams.)
class TsharkCollector {
 public:
  explicit TsharkCollector(const std::filesystem::path& workDir);
  ~TsharkCollector();
  TsharkCollector(const TsharkCollector&) = delete;
  TsharkCollector& operator=(const TsharkCollector&) = delete;

  std::uint16_t port() const { return socket_->port(); }
  bool ready() const { return true; }
  // Takes in everything sent so far, then writes the capture file of it.
  void stop();
  // tshark -r <capture> -d udp.port==<port>,cflow followed by `args`.
  CommandResult decode(const std::vector<std::string>& args) const;
  const std::filesystem::path& captureFile() const { return captureFile_; }

 private:
  struct Received {
    Datagram bytes;
    std::uint16_t sourcePort = 0;
    std::int64_t microseconds = 0;  // since 1970, when it was taken in
  };
  // Takes in what waits at the socket, for at most `wait` when nothing does; false when nothing came.
  bool takeIn(std::chrono::milliseconds wait);
  void writeCaptureFile() const;

  std::optional<UdpReceiver> socket_;
  std::filesystem::path captureFile_;
  std::mutex receivedLock_;
  std::vector<Received> received_;
  std::atomic<bool> stopping_{false};
  std::thread receiver_;
};

// nfcapd storing what it receives on 127.0.0.1:port() in a folder of its own.
class NfcapdCollector {
 public:
  // Listening on `bindAddress` (127.0.0.1, ::1).
  explicit NfcapdCollector(const std::filesystem::path& workDir, const std::string& bindAddress = "127.0.0.1");
  ~NfcapdCollector();

  std::uint16_t port() const { return port_; }
  bool ready() const { return ready_; }
  // Once nfcapd has read everything sent so far, ends it; it writes out the flows it holds.
  void stop();
  // nfdump -R <flow folder> followed by `args`.
  CommandResult nfdump(const std::vector<std::string>& args) const;
  // What nfcapd reported on its way out ("... Sequence Errors: 0, ...").
  std::string report() const;
  // Everything nfcapd wrote to standard output and standard error (one line per new exporter).
  std::string log() const;

 private:
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::filesystem::path flowDir_;
  std::filesystem::path outputFile_;
  std::filesystem::path errorFile_;
  std::optional<ChildProcess> process_;
};

}  // namespace qvt::test
