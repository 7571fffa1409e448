// A collector that goes away and comes back on the same port. While nothing listens, every
// datagram brings an ICMP port unreachable back; the run reports the failed packets and why, and
// once the collector listens again it gets every packet, from the same source port, in sequence.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "boundary_run.hpp"

namespace qvt {
namespace {

using namespace test;

// A collector bound to a port chosen by the test, so that it can come back on it.
class PortCollector {
 public:
  explicit PortCollector(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~PortCollector() {
    if (socket_ >= 0) ::close(socket_);
  }
  PortCollector(const PortCollector&) = delete;
  PortCollector& operator=(const PortCollector&) = delete;

  bool bound() const { return bound_; }

  struct Received {
    Datagram bytes;
    std::uint16_t sourcePort = 0;
  };
  std::optional<Received> receive(std::chrono::milliseconds timeout) {
    pollfd wait{socket_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Received received;
    received.bytes.resize(65536);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got =
        ::recvfrom(socket_, received.bytes.data(), received.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0) return std::nullopt;
    received.bytes.resize(static_cast<std::size_t>(got));
    received.sourcePort = ntohs(from.sin_port);
    return received;
  }

 private:
  int socket_;
  bool bound_ = false;
};

std::uint32_t be32(const Datagram& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}
std::uint16_t be16(const Datagram& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
// "T257" for a template packet, "D257" for a data packet of that flowset.
std::string kindOf(const Datagram& packet) {
  const std::uint16_t flowSet = be16(packet, 20);
  std::string kind = flowSet == 0 ? "T" : "D";
  kind += std::to_string(flowSet == 0 ? be16(packet, 24) : flowSet);
  return kind;
}

constexpr const char* kReasonLead = "Export packets that failed in this cycle : ";
constexpr const char* kRefused = ", last reason : Connection refused";

class RefusingCollectorTest : public BoundaryRunTest {
 protected:
  void SetUp() override {
    BoundaryRunTest::SetUp();
    if (IsSkipped()) return;
    port = freeUdpPort();
    collector.emplace(port);
    ASSERT_TRUE(collector->bound());
    writeSettings(port);
  }

  // The records that give the cycle's count of failed packets and the system's reason.
  std::size_t refusalReports() const {
    const std::string lead = kReasonLead;
    const std::string reason = kRefused;
    std::size_t count = 0;
    for (const LogRecord& r : records()) {
      const std::string& m = r.message;
      const bool report = m.size() > lead.size() + reason.size() && m.rfind(lead, 0) == 0 &&
                          m.compare(m.size() - reason.size(), reason.size(), reason) == 0;
      count += report ? 1u : 0u;
    }
    return count;
  }

  std::size_t errorRecords() const {
    std::size_t count = 0;
    for (const LogRecord& r : records()) count += r.level == "ERROR" ? 1u : 0u;
    return count;
  }

  std::uint16_t port = 0;
  std::optional<PortCollector> collector;
};

TEST_F(RefusingCollectorTest, RefusedPacketsAreReportedAndTheCollectorGetsEveryPacketOnceBack) {
  start();
  startTraffic(2);
  const std::optional<PortCollector::Received> first = collector->receive(30000ms);
  ASSERT_TRUE(first);
  const std::uint16_t sourcePort = first->sourcePort;

  // Gone: nothing listens on the port.
  collector.reset();
  const std::size_t cyclesBefore = countOf(kCycleEnd);
  for (const char* failure :
       {"Template sending failed for IPv4.", "Template sending failed for IPv6.", "Sending failed for UDPv4 flow."}) {
    EXPECT_TRUE(waitForCount(failure, 1)) << failure;
  }
  EXPECT_TRUE(waitUntil([&] { return refusalReports() >= 2; }, 30s));
  EXPECT_GT(countOf(kCycleEnd), cyclesBefore);
  for (const LogRecord& r : records()) {
    if (r.level != "ERROR") continue;
    EXPECT_EQ(r.category, "SENDER") << r.message;
    if (r.message.rfind("Template", 0) == 0) {
      EXPECT_EQ(r.function, "generateFlowTemplate");
    } else if (r.message == "Sending failed for UDPv4 flow.") {
      EXPECT_EQ(r.function, "generateNetflowPacket");
    } else {
      EXPECT_EQ(r.function, "HashMapGrouperSender::groupAndSendFlows") << r.message;
    }
  }

  // Back on the same port: the next packets arrive, the first of them too, and flows with them.
  collector.emplace(port);
  ASSERT_TRUE(collector->bound());
  std::vector<PortCollector::Received> back;
  std::set<std::string> kinds;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(kinds.count("T257") && kinds.count("T259") && kinds.count("D257")) &&
         std::chrono::steady_clock::now() < deadline) {
    if (std::optional<PortCollector::Received> packet = collector->receive(1000ms)) {
      kinds.insert(kindOf(packet->bytes));
      back.push_back(std::move(*packet));
    }
  }
  EXPECT_TRUE(kinds.count("T257") && kinds.count("T259") && kinds.count("D257"));
  ASSERT_FALSE(back.empty());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(be16(back[i].bytes, 0), 9u);
    EXPECT_EQ(back[i].sourcePort, sourcePort);
    // Every packet that left counts in the sequence, refused or not: no gap and no repeat here.
    if (i > 0) {
      EXPECT_EQ(be32(back[i].bytes, 12), be32(back[i - 1].bytes, 12) + 1);
    }
  }
  // Nothing of the refusals stays behind: once the cycle that saw the collector come back has
  // ended, the cycles that follow have no failure at all.
  ASSERT_TRUE(waitForCount(kCycleEnd, countOf(kCycleEnd) + 1));
  const std::size_t errors = errorRecords();
  const std::size_t cycles = countOf(kCycleEnd);
  ASSERT_TRUE(waitForCount(kCycleEnd, cycles + 2));
  EXPECT_EQ(errorRecords(), errors);

  EXPECT_EQ(stop(), 0) << readFile(errorFile());
  EXPECT_EQ(countOf("Stop packet capture is set to true, stopping sender thread."), 1u);
}

}  // namespace
}  // namespace qvt
