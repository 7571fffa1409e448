#include <gtest/gtest.h>
#include <sys/resource.h>

#include "export/netflow_packets.hpp"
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
    EXPECT_TRUE(sendThrough(generateNetflowPacketTCP, fixture.run, stage, tcpV4Flows(3, fixture.run.runStartTime + 1)));
    EXPECT_EQ(fixture.run.flowSent.load(), 0u);
    EXPECT_EQ(stage.sequenceNumber, 0u);

    std::vector<std::string> records;
    for (const LogRecord& record : fixture.records()) {
      if (record.category == "LOGGER") continue;
      records.push_back(record.level + " " + record.category + " " + record.function + " " + record.message);
    }
    const std::vector<std::string> expected = {
        "INFO MAIN udpInitialize UdpSocket created.",
        "INFO MAIN udpInitialize Res of inet_pton is : 0",
        std::string(
            "ERROR MAIN udpInitialize Collector address is not a dotted IPv4 address, no NetFlow packet will be "
            "sent : ") +
            text,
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

TEST_F(UdpInitializeTest, NoSocketEndsTheProcessWithStatusOne) {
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
    udpInitialize(childRun, exporter);
  };
  EXPECT_EXIT(withoutDescriptors(), ::testing::ExitedWithCode(1), "");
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
