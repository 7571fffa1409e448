/*
 * Runs child programs with their output sent to files, exchanges UDP datagrams over the loopback,
 * and builds two flow collectors from these parts. One collector gathers datagrams from its own
 * socket on a thread; its stop() joins that thread, drains the socket and writes the capture file
 * that decode() gives to tshark, so stop() comes before decode(). The other starts nfcapd on a
 * probed port and takes it as ready once /proc lists that port as bound; its stop() waits for an
 * empty receive queue before ending nfcapd, and nfdump then reads the flow folder.
 */
#include "support/collectors.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/frames.hpp"
#include "support/pcap_file.hpp"

// Handed to posix_spawnp so that children inherit this process's environment.
extern char** environ;

namespace qvt::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Takes the port in host byte order. Port 0 makes bind choose a free one, which getsockname then
// tells.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readWhole(const std::filesystem::path& file) {
  std::string content;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return content;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) content.append(chunk, got);
  std::fclose(in);
  return content;
}

// The datagram bytes waiting in the receive queue of the IPv4 UDP socket bound to `port`;
// nothing when no socket is bound to it.
// The receive queue of the socket bound to `port`, of either family.
std::optional<unsigned long> udpReceiveQueue(std::uint16_t port) {
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      // A row such as "5: 0100007F:1F90 00000000:0000 07 00000000:00000300" has its port after the
      // colon of the second field (hex 1F90 is 8080) and its receive queue after the colon of the
      // fifth (hex 300 is 768 bytes).
      fields >> slot >> local >> remote >> state >> queues;
      const std::size_t colon = local.find(':');
      const std::size_t queueColon = queues.find(':');
      if (colon == std::string::npos || queueColon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        return std::stoul(queues.substr(queueColon + 1), nullptr, 16);
      }
    }
  }
  // No value means that no socket has the port, while 0 means a bound socket with an empty queue;
  // udpPortBound rests on this difference.
  return std::nullopt;
}

bool udpPortBound(std::uint16_t port) { return udpReceiveQueue(port).has_value(); }

// The files of a collector on another address than 127.0.0.1 are told apart by it.
// nfdump takes no ':' in a path.
std::string nameSuffix(const std::string& bindAddress) {
  if (bindAddress == "127.0.0.1") return {};
  std::string suffix = "-" + bindAddress;
  // "::1" becomes "-__1", so its flow folder is "nfcapd-__1".
  for (char& c : suffix) c = c == ':' ? '_' : c;
  return suffix;
}

std::filesystem::path scratchFile(const char* stem) {
  // The generator is static, so successive calls draw different numbers and the two files of one
  // runCommand get different names; the process id keeps parallel test processes apart.
  static std::mt19937_64 random{std::random_device{}()};
  return std::filesystem::temp_directory_path() /
         (std::string("qvt-") + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
}

}  // namespace

bool programAvailable(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH entry, as in "/bin::/usr/bin", leaves the bare program name, which is looked
    // up in the current directory.
    if (::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Binds to port 0, reads back the port the kernel chose and closes the socket so that the caller's
// program can bind it. Nothing reserves the port after that, so callers must allow for losing it.
std::uint16_t freeUdpPort() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (probe < 0) throw std::runtime_error("no socket for a port probe");
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(probe);
    throw std::runtime_error("no free UDP port");
  }
  ::close(probe);
  return ntohs(address.sin_port);
}

void sendUdp(std::uint16_t port, const Datagram& payload) {
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Failures are not reported; the caller notices them by the datagram not arriving.
  if (sender < 0) return;
  const sockaddr_in address = loopback(port);
  ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(sender);
}

UdpReceiver::UdpReceiver(Family family) {
  socket_ = ::socket(family == Family::IPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (socket_ < 0) throw std::runtime_error("no socket for the receiver");
  // Room for a whole test cycle of datagrams, even when the test reads them only afterwards.
  const int bufferSize = 8 << 20;
  // SO_RCVBUFFORCE may exceed the system's limit for receive buffers but needs a privilege.
  // Without it, SO_RCVBUF asks for the same 8 MiB and the kernel cuts that down to its limit.
  if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize) != 0) {
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  }
  if (family == Family::IPv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof address;
    // The destructor does not run when a constructor throws, so the failure branch closes the
    // socket itself.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::close(socket_);
      throw std::runtime_error("cannot bind the receiver");
    }
    port_ = ntohs(address.sin6_port);
    return;
  }
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(socket_);
    throw std::runtime_error("cannot bind the receiver");
  }
  port_ = ntohs(address.sin_port);
}

UdpReceiver::~UdpReceiver() { ::close(socket_); }

std::optional<Datagram> UdpReceiver::receive(std::chrono::milliseconds timeout) {
  std::optional<std::pair<Datagram, std::uint16_t>> received = receiveWithSource(timeout);
  if (!received) return std::nullopt;
  return std::move(received->first);
}

std::optional<std::pair<Datagram, std::uint16_t>> UdpReceiver::receiveWithSource(std::chrono::milliseconds timeout) {
  pollfd waiting{socket_, POLLIN, 0};
  // A timeout and a failed poll both give nothing. With a timeout of 0 this looks at the queue
  // without waiting, which is how TsharkCollector::stop() drains it.
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // The UDP length field has 16 bits, so a buffer of 65536 bytes holds any datagram uncut; it is
  // shrunk to the received size below.
  Datagram datagram(65536);
  sockaddr_storage from{};
  socklen_t size = sizeof from;
  const ssize_t got =
      ::recvfrom(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
  // A size of 0 is a valid empty datagram and is returned as such, not as nothing.
  if (got < 0) return std::nullopt;
  datagram.resize(static_cast<std::size_t>(got));
  const std::uint16_t port = from.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(from).sin6_port
                                                        : reinterpret_cast<const sockaddr_in&>(from).sin_port;
  return std::make_pair(std::move(datagram), ntohs(port));
}

// The quiet time starts anew after each datagram: with 100 ms, datagrams 80 ms apart keep the loop
// going, and the first gap of 100 ms ends it.
std::vector<Datagram> UdpReceiver::receiveAll(std::chrono::milliseconds quiet) {
  std::vector<Datagram> all;
  while (std::optional<Datagram> next = receive(quiet)) all.push_back(std::move(*next));
  return all;
}

// `argv` must hold at least the program name, which is looked up on PATH. Both files are emptied
// at the start, so a second start with the same files drops what the first one wrote.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
                           const std::filesystem::path& errorFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // The cast serves the signature of posix_spawnp, which does not change the strings. The pointers
  // stay valid because `argv` outlives the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int failed = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, and pid_ has no dependable value after a
  // failure.
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  // Kills and also reaps the child, so that no zombie stays behind.
  if (pid_ > 0) stop(SIGKILL);
}

void ChildProcess::signal(int signal) {
  // Once the child is reaped pid_ is -1, and kill(-1, ...) would signal every process this user
  // may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

// Also reaps the child when it has ended. The exit status can be fetched just once, so it is kept
// in exitStatus_, and pid_ is cleared because the system may give the number to another process.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
  // A child that ended by itself keeps its own exit status, and a repeated stop() returns the same
  // value again.
  if (!running()) return exitStatus_;
  ::kill(pid_, signal);
  const auto deadline = SteadyClock::now() + timeout;
  while (running()) {
    // SIGKILL cannot be caught or ignored, so the wait that follows may block without a time limit
    // of its own.
    if (SteadyClock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      exitStatus_ = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return exitStatus_;
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  const std::filesystem::path outputFile = scratchFile("out");
  const std::filesystem::path errorFile = scratchFile("err");
  CommandResult result;
  {
    // The inner scope ends the child before its files are read and removed.
    ChildProcess child(argv, outputFile, errorFile);
    const auto deadline = SteadyClock::now() + timeout;
    while (child.running() && SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
    // After a normal end this returns the recorded status and sends nothing. After a timeout the
    // kill makes the result -1.
    result.exitStatus = child.stop(SIGKILL, 1000ms);
  }
  result.output = readWhole(outputFile);
  result.errors = readWhole(errorFile);
  std::error_code ignored;
  std::filesystem::remove(outputFile, ignored);
  std::filesystem::remove(errorFile, ignored);
  return result;
}

// tshark --------------------------------------------------------------------------------------

TsharkCollector::TsharkCollector(const std::filesystem::path& workDir) : captureFile_(workDir / "tshark-capture.pcap") {
  // The socket must exist before the thread starts, because the thread reads from it at once.
  socket_.emplace();
  // Taken in as they come, so that no burst outgrows the socket's buffer.
  receiver_ = std::thread([this] {
    while (!stopping_.load()) takeIn(50ms);
  });
}

TsharkCollector::~TsharkCollector() {
  // Destroying a joinable std::thread terminates the program, so the thread is joined even if
  // stop() was not called. The thread sees the flag after its current wait, at most about 50 ms
  // when nothing arrives.
  stopping_.store(true);
  if (receiver_.joinable()) receiver_.join();
}

bool TsharkCollector::takeIn(std::chrono::milliseconds wait) {
  std::optional<std::pair<Datagram, std::uint16_t>> received = socket_->receiveWithSource(wait);
  if (!received) return false;
  Received one{
      std::move(received->first), received->second,
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};
  // Locked after the wait, so the lock is held just for the append.
  const std::lock_guard lock(receivedLock_);
  received_.push_back(std::move(one));
  return true;
}

void TsharkCollector::stop() {
  // A second call finds the thread already joined and leaves the capture file as it is.
  if (!receiver_.joinable()) return;
  stopping_.store(true);
  receiver_.join();
  // A datagram sent to the loopback is in the socket's queue once its send returned.
  while (takeIn(0ms)) {
  }
  // Reads received_ without the lock, which holds because the thread has been joined by now.
  writeCaptureFile();
}

// Each datagram in an Ethernet frame from 127.0.0.1:source to 127.0.0.1:port(), with the time
// it was taken in.
void TsharkCollector::writeCaptureFile() const {
  std::vector<PcapFrame> frames;
  for (const Received& one : received_) {
    FrameSpec spec;
    spec.srcAddr = {127, 0, 0, 1};
    spec.dstAddr = {127, 0, 0, 1};
    spec.srcPort = one.sourcePort;
    spec.dstPort = port();
    spec.payload = one.bytes;
    // The time is split into seconds and the rest: 1700000000250000 becomes 1700000000 s and
    // 250000 microseconds.
    frames.push_back(
        {buildFrame(spec), one.microseconds / 1000000, static_cast<std::int32_t>(one.microseconds % 1000000)});
  }
  writePcap(captureFile_.string(), frames);
}

CommandResult TsharkCollector::decode(const std::vector<std::string>& args) const {
  // The port is a random one that tshark would not link to flow export, so -d names the protocol
  // for it.
  std::vector<std::string> argv = {
      "tshark", "-n", "-r", captureFile_.string(), "-d", "udp.port==" + std::to_string(port()) + ",cflow"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

// nfcapd --------------------------------------------------------------------------------------

NfcapdCollector::NfcapdCollector(const std::filesystem::path& workDir, const std::string& bindAddress)
    : flowDir_(workDir / ("nfcapd" + nameSuffix(bindAddress))),
      outputFile_(workDir / ("nfcapd" + nameSuffix(bindAddress) + "-output.txt")),
      errorFile_(workDir / ("nfcapd" + nameSuffix(bindAddress) + "-errors.txt")) {
  std::filesystem::create_directories(flowDir_);
  // Another program may take the port between the probe and nfcapd's bind: then try another.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    port_ = freeUdpPort();
    process_.emplace(std::vector<std::string>{"nfcapd", "-b", bindAddress, "-p", std::to_string(port_), "-w",
                                              flowDir_.string(), "-t", "3600"},
                     outputFile_, errorFile_);
    const auto deadline = SteadyClock::now() + 10s;
    // Ends as soon as the port is bound, nfcapd has exited or 10 seconds are over.
    while (SteadyClock::now() < deadline && process_->running() && !udpPortBound(port_)) {
      std::this_thread::sleep_for(10ms);
    }
    // Both checks are needed: /proc does not tell whose socket it is, so a port taken by another
    // program looks bound too, while nfcapd has exited for want of it.
    ready_ = process_->running() && udpPortBound(port_);
    // Destroying the ChildProcess kills what is left of this attempt. After the last failed
    // attempt process_ stays empty, and stop() then does nothing.
    if (!ready_) process_.reset();
  }
}

NfcapdCollector::~NfcapdCollector() {
  if (process_) process_->stop(SIGTERM);
}

void NfcapdCollector::stop() {
  if (!process_) return;
  // nfcapd handles each datagram as it reads it: once its queue is empty, everything sent so far
  // has reached it.
  const auto deadline = SteadyClock::now() + 10s;
  while (SteadyClock::now() < deadline && udpReceiveQueue(port_).value_or(0) > 0) std::this_thread::sleep_for(10ms);
  // An empty queue shows that the last datagram was read, not that its handling is finished.
  std::this_thread::sleep_for(100ms);
  process_->stop(SIGTERM);
  process_.reset();
}

// Call after stop(), since nfcapd writes out the flows it still holds when it ends.
CommandResult NfcapdCollector::nfdump(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"nfdump", "-R", flowDir_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

std::string NfcapdCollector::log() const { return readWhole(outputFile_) + readWhole(errorFile_); }

std::string NfcapdCollector::report() const {
  // nfcapd reports on standard error.
  std::istringstream lines(readWhole(outputFile_) + readWhole(errorFile_));
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    // Each match replaces the one before, so the last such line is returned, or an empty string if
    // there is none.
    if (line.find("Sequence Errors") != std::string::npos) found = line;
  }
  return found;
}

}  // namespace qvt::test
