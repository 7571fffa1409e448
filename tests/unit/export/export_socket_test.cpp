#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "export/netflow_packets.hpp"
#include "export/statistics_step.hpp"
#include "export_test_support.hpp"

namespace qvt {
namespace {

using namespace test;

class UdpInitializeTest : public ::testing::Test, public RunFixture {
 protected:
  ~UdpInitializeTest() override { closeExportSocket(exporter); }
  ExportStage exporter;
};

TEST_F(UdpInitializeTest, LogsCreationAndAValidAddress) {
  run.settings.serverIP = "10.1.2.3";
  run.settings.listenerPort = 9996;
  udpInitialize(run, exporter);

  EXPECT_TRUE(exporter.socket.isOpen());
  const platform::Ipv4Endpoint collector = exporter.socket.collector();
  EXPECT_EQ(bytesOf(collector.addressNetworkOrder), (std::vector<std::uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(collector.port, 9996);
  // On the wire: 0x27 0x0C.
  const std::uint16_t wirePort = htons(collector.port);
  std::array<std::uint8_t, 2> wireBytes{};
  std::memcpy(wireBytes.data(), &wirePort, 2);
  EXPECT_EQ(wireBytes, (std::array<std::uint8_t, 2>{0x27, 0x0C}));

  std::vector<std::string> records;
  for (const LogRecord& record : this->records()) {
    if (record.function != "udpInitialize") continue;
    EXPECT_EQ(record.category, "MAIN");
    records.push_back(record.level + " " + record.message);
  }
  const std::vector<std::string> expected = {"INFO UdpSocket created.", "INFO Res of inet_pton is : 1"};
  EXPECT_EQ(records, expected);
}

TEST_F(UdpInitializeTest, PortIsTheSettingModulo65536) {
  const std::pair<std::int32_t, std::uint16_t> cases[] = {
      {9996, 9996}, {70000, 4464}, {65536, 0}, {65535, 65535}, {-1, 65535}};
  for (const auto& [setting, port] : cases) {
    run.settings.serverIP = "127.0.0.1";
    run.settings.listenerPort = setting;
    udpInitialize(run, exporter);
    EXPECT_EQ(exporter.socket.collector().port, port) << setting;
    closeExportSocket(exporter);
  }
}

TEST_F(UdpInitializeTest, SendsToTheCollectorOfTheSettings) {
  UdpReceiver receiver;
  run.settings.serverIP = "127.0.0.1";
  run.settings.listenerPort = receiver.port() + 65536;  // the low 16 bits count
  udpInitialize(run, exporter);
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  EXPECT_TRUE(receiver.receive());
}

TEST_F(UdpInitializeTest, AddressThatDoesNotParseSendsNothingAndSaysSo) {
  for (const char* text : {"collector.example.com", "::1", "", "10.1.2", "10.1.2.3 ", "256.1.1.1"}) {
    SCOPED_TRACE(text);
    RunFixture fixture;
    ExportStage stage;
    fixture.run.settings.serverIP = text;
    fixture.run.settings.listenerPort = 9996;
    udpInitialize(fixture.run, stage);
    EXPECT_TRUE(stage.socket.isOpen());
    EXPECT_EQ(stage.socket.collector().addressNetworkOrder, 0u);

    generateFlowTemplate(fixture.run, stage, netflow::AddressFamily::IPv4);
    EXPECT_TRUE(
        sendThrough<FlowKind::TCPv4>(fixture.run, stage, flowsOf<FlowKind::TCPv4>(3, fixture.run.runStartTime + 1)));
    EXPECT_EQ(fixture.run.ledger.flowSent.load(), 0u);
    EXPECT_EQ(stage.sequenceNumber, 0u);

    std::vector<std::string> records;
    for (const LogRecord& record : fixture.records()) {
      if (record.category == "LOGGER") continue;
      records.push_back(record.level + " " + record.category + " " + record.function + " " + record.message);
    }
    const std::vector<std::string> expected = {
        "INFO MAIN udpInitialize UdpSocket created.",
        "INFO MAIN udpInitialize Res of inet_pton is : 0",
        std::string(*text == '\0' ? "ERROR MAIN udpInitialize No collector address, no NetFlow packet will be sent : "
                                    "KRT_IP \""
                                  : "ERROR MAIN udpInitialize Collector address is not a dotted IPv4 address, no "
                                    "NetFlow packet will be sent : KRT_IP \"") +
            text + "\"",
        "ERROR SENDER generateFlowTemplate Template sending failed for IPv4.",
        "ERROR SENDER generateNetflowPacketTCP Sending failed for TCPv4 flow.",
    };
    EXPECT_EQ(records, expected);
    closeExportSocket(stage);
  }
}

TEST_F(UdpInitializeTest, ClosingEndsSendsAndStartsTheSequenceAfresh) {
  UdpReceiver receiver;
  run.settings.serverIP = "127.0.0.1";
  run.settings.listenerPort = receiver.port();
  udpInitialize(run, exporter);
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  EXPECT_EQ(exporter.sequenceNumber, 1u);
  closeExportSocket(exporter);
  EXPECT_FALSE(exporter.socket.isOpen());
  EXPECT_EQ(exporter.sequenceNumber, 0u);
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  EXPECT_EQ(receiver.receiveAll().size(), 1u);
  EXPECT_EQ(messagesOf("generateFlowTemplate"), std::vector<std::string>{"Template sending failed for IPv4."});
}

// A collector listening on a port of the test's choice, so that it can come back on it.
class CollectorOnPort {
 public:
  explicit CollectorOnPort(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~CollectorOnPort() { ::close(socket_); }
  CollectorOnPort(const CollectorOnPort&) = delete;
  CollectorOnPort& operator=(const CollectorOnPort&) = delete;

  bool bound() const { return bound_; }
  // The next datagram and the port it came from.
  std::optional<std::pair<Datagram, std::uint16_t>> receive() {
    pollfd wait{socket_, POLLIN, 0};
    if (::poll(&wait, 1, 2000) != 1) return std::nullopt;
    Datagram bytes(2048);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got = ::recvfrom(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return std::make_pair(bytes, ntohs(from.sin_port));
  }

 private:
  int socket_;
  bool bound_ = false;
};

// A batch with a datagram that cannot leave (larger than any UDP datagram): the ones before it
// go, the call stops there and names the reason, and the next call sends the rest.
TEST_F(UdpInitializeTest, BatchStopsAtADatagramThatCannotLeaveAndTheNextCallSendsTheRest) {
  UdpReceiver receiver;
  run.settings.serverIP = "127.0.0.1";
  run.settings.listenerPort = receiver.port();
  udpInitialize(run, exporter);
  const std::vector<std::uint8_t> small = {1, 2, 3, 4};
  const std::vector<std::uint8_t> huge(70000, 7);
  const std::vector<platform::DatagramView> batch = {
      {small.data(), 1}, {small.data(), 2}, {huge.data(), huge.size()}, {small.data(), 3}, {small.data(), 4}};
  SendResult stopped;
  EXPECT_EQ(exporter.socket.sendMany(batch.data(), batch.size(), stopped), 2u);
  EXPECT_EQ(exporter.socket.sendMany(batch.data() + 2, 3, stopped), 0u);
  EXPECT_EQ(stopped.outcome, SendOutcome::Failed);
  EXPECT_EQ(stopped.systemError, EMSGSIZE);
  EXPECT_EQ(exporter.socket.sendMany(batch.data() + 3, 2, stopped), 2u);
  std::vector<std::size_t> sizes;
  for (const Datagram& datagram : receiver.receiveAll()) sizes.push_back(datagram.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 4}));
}

// Nothing listens: an ICMP port unreachable comes back for every packet, and a later send says
// so. That packet is a failure, yet it leaves, so that a collector that is back gets it: nothing
// of the refusals stays behind once the collector listens again.
TEST_F(UdpInitializeTest, RefusedPacketsAreFailuresThatStillLeaveAndStopWhenTheCollectorIsBack) {
  const std::uint16_t port = freeUdpPort();
  run.settings.serverIP = "127.0.0.1";
  run.settings.listenerPort = port;
  udpInitialize(run, exporter);
  std::uint32_t sends = 0;
  while (exporter.failedSends == 0 && sends < 50) {
    generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
    ++sends;
  }
  ASSERT_GT(exporter.failedSends, 0u);
  EXPECT_EQ(exporter.lastFailedSend.outcome, SendOutcome::Refused);
  EXPECT_EQ(exporter.lastFailedSend.systemError, ECONNREFUSED);
  EXPECT_EQ(exporter.sequenceNumber, sends);  // every one of them left
  const std::vector<std::string> failures = messagesOf("generateFlowTemplate");
  EXPECT_EQ(failures, std::vector<std::string>(exporter.failedSends, "Template sending failed for IPv4."));
  EXPECT_TRUE(sendThrough<FlowKind::TCPv4>(run, exporter, flowsOf<FlowKind::TCPv4>(3, run.runStartTime + 1)));

  // Once a cycle, the count and the system's reason; then they start afresh.
  const std::uint32_t failed = exporter.failedSends;
  HashMapGrouperSender grouper;
  writeStatistics(run, exporter, grouper);
  writeStatistics(run, exporter, grouper);
  std::vector<std::string> reports;
  for (const LogRecord& record : records()) {
    if (record.level == "ERROR" && record.function == "HashMapGrouperSender::groupAndSendFlows") {
      reports.push_back(record.category + " " + record.message);
    }
  }
  EXPECT_EQ(reports, std::vector<std::string>{"SENDER Export packets that failed in this cycle : " +
                                              std::to_string(failed) + ", last reason : Connection refused"});
  EXPECT_EQ(exporter.failedSends, 0u);

  CollectorOnPort collector(port);
  ASSERT_TRUE(collector.bound());
  const std::uint32_t firstBack = exporter.sequenceNumber;
  for (int i = 0; i < 3; ++i) generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  std::optional<std::uint16_t> sourcePort;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto received = collector.receive();
    ASSERT_TRUE(received) << i;
    EXPECT_EQ(headerOf(received->first).sequence, firstBack + i);
    if (!sourcePort) sourcePort = received->second;
    EXPECT_EQ(received->second, *sourcePort);
  }
  EXPECT_EQ(exporter.sequenceNumber, firstBack + 3);
  // At most the first of them brought the report of a refusal from before.
  EXPECT_LE(exporter.failedSends, 1u);
}

// A collector that takes nothing: the first failed packets of a cycle have their record each,
// the others one WARNING at the cycle's end, and the counts stay exact; each cycle starts afresh.
TEST_F(UdpInitializeTest, FailedPacketsPastTheFirstTenOfACycleShareOneWarning) {
  run.settings.serverIP = "collector.example";  // no address: every send fails
  run.settings.listenerPort = 9996;
  udpInitialize(run, exporter);
  HashMapGrouperSender grouper;
  const std::uint32_t kLimit = ExportStage::kFailedSendsWithARecord;
  struct Cycle {
    std::uint32_t failed;
    std::vector<std::string> cycleEnd;  // level and message of the cycle's own failure record
  };
  const Cycle cycles[] = {
      {kLimit + 15,
       {"WARNING Export packets that failed in this cycle without a record of their own : 15, last error : no usable "
        "collector address"}},
      {kLimit, {"ERROR Export packets that failed in this cycle : 10, last reason : no usable collector address"}},
      {kLimit + 1,
       {"WARNING Export packets that failed in this cycle without a record of their own : 1, last error : no usable "
        "collector address"}},
  };
  std::uint64_t failedSoFar = 0;
  for (const Cycle& cycle : cycles) {
    const std::size_t before = records().size();
    for (std::uint32_t i = 0; i < cycle.failed; ++i) generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
    writeStatistics(run, exporter, grouper);
    failedSoFar += cycle.failed;

    const std::vector<LogRecord> all = records();
    const std::vector<LogRecord> made(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<std::string> perPacket;
    std::vector<std::string> cycleEnd;
    for (const LogRecord& record : made) {
      if (record.function == "generateFlowTemplate") perPacket.push_back(record.level + " " + record.message);
      if (record.function == "HashMapGrouperSender::groupAndSendFlows" && record.level != "INFO") {
        EXPECT_EQ(record.category, "SENDER");
        cycleEnd.push_back(record.level + " " + record.message);
      }
    }
    EXPECT_EQ(perPacket,
              std::vector<std::string>(std::min(cycle.failed, kLimit), "ERROR Template sending failed for IPv4."))
        << cycle.failed;
    EXPECT_EQ(cycleEnd, cycle.cycleEnd);
    EXPECT_EQ(run.ledger.exported.datagramsFailed, failedSoFar);
    EXPECT_EQ(exporter.failedSends, 0u);
  }
}

// A library never ends its host: no socket is an ERROR record and a false result, on which the
// run ends in order.
TEST_F(UdpInitializeTest, NoSocketIsAnErrorRecordAndAFalseResultNotAnExit) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::filesystem::path childLog = dir.path() / "child.log";
  auto withoutDescriptors = [&] {
    Logger childLogger;
    childLogger.createLogFileAndQueue(childLog.string());
    RunContext childRun(childLogger);
    childRun.settings.serverIP = "127.0.0.1";
    // No descriptor left for a socket.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_NOFILE, &none);
    const bool opened = udpInitialize(childRun, exporter);
    childLogger.flushLogQueue();
    // Without the process's exit handlers: the test framework's statics are not the child's.
    std::_Exit(opened ? 1 : 0);
  };
  EXPECT_EXIT(withoutDescriptors(), ::testing::ExitedWithCode(0), "");
  // The record reaches the log on the way out.
  std::vector<std::string> records;
  for (const std::string& line : readLines(childLog)) {
    const LogRecord record = parseLogLine(line);
    if (record.function == "udpInitialize")
      records.push_back(record.level + " " + record.category + " " + record.message);
  }
  EXPECT_EQ(records, std::vector<std::string>{"ERROR MAIN Unable to create socket."});
}

}  // namespace
}  // namespace qvt
