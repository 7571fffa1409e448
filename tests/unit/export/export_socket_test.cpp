/*
 * Exercises the UDP export over real loopback sockets: how the collector list in the settings
 * becomes destinations, and what sends leave behind in sequence numbers, failure counts and log
 * records. A typical test fills in the settings, calls udpInitialize, sends a template and perhaps
 * flows, then compares what a receiver got with the state of the ExportStage and the log. The
 * settings have to be in place before udpInitialize, which reads them. Failures add up in the
 * ExportStage until writeStatistics reports and clears them, so a test that needs the count reads
 * it before that call.
 */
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

// RunFixture supplies the run, its settings and the log that the tests read back, while the
// exporter belongs to this class.
class UdpInitializeTest : public ::testing::Test, public RunFixture {
 protected:
  // Closes the sockets even when an ASSERT leaves the test early. Some tests have already closed
  // the stage by then, so closeExportSocket has to accept a stage that is closed.
  ~UdpInitializeTest() override { closeExportSocket(exporter); }
  ExportStage exporter;
};

TEST_F(UdpInitializeTest, LogsCreationAndAValidAddress) {
  run.settings.serverIP = "10.1.2.3";
  run.settings.listenerPort = 9996;
  udpInitialize(run, exporter);

  EXPECT_TRUE(exporter.destinations[0].socket.isOpen());
  const platform::Ipv4Endpoint collector = exporter.destinations[0].socket.collector();
  // The address is held in network byte order, so its bytes in memory read 10, 1, 2, 3 on any
  // host. The port is held in host order and needs htons before its bytes can be compared: 9996 is
  // 0x270C, thus 0x27 and then 0x0C.
  EXPECT_EQ(bytesOf(collector.addressNetworkOrder), (std::vector<std::uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(collector.port, 9996);
  // On the wire: 0x27 0x0C.
  const std::uint16_t wirePort = htons(collector.port);
  std::array<std::uint8_t, 2> wireBytes{};
  std::memcpy(wireBytes.data(), &wirePort, 2);
  EXPECT_EQ(wireBytes, (std::array<std::uint8_t, 2>{0x27, 0x0C}));

  std::vector<std::string> records;
  // The local vector hides the inherited function of the same name, hence the explicit this.
  for (const LogRecord& record : this->records()) {
    if (record.function != "udpInitialize") continue;
    EXPECT_EQ(record.category, "MAIN");
    records.push_back(record.level + " " + record.message);
  }
  const std::vector<std::string> expected = {"INFO UdpSocket created.", "INFO Res of inet_pton is : 1"};
  EXPECT_EQ(records, expected);
}

TEST_F(UdpInitializeTest, PortIsTheSettingModulo65536) {
  // The setting is a signed 32-bit number of which the low 16 bits are kept: 70000 - 65536 = 4464,
  // 65536 leaves 0, and -1 has all bits set and gives 65535. No value is rejected here, unlike a
  // port written in the list itself.
  const std::pair<std::int32_t, std::uint16_t> cases[] = {
      {9996, 9996}, {70000, 4464}, {65536, 0}, {65535, 65535}, {-1, 65535}};
  for (const auto& [setting, port] : cases) {
    run.settings.serverIP = "127.0.0.1";
    run.settings.listenerPort = setting;
    udpInitialize(run, exporter);
    EXPECT_EQ(exporter.destinations[0].socket.collector().port, port) << setting;
    // Each round starts from a closed stage, so the port read in the next one cannot be left over
    // from this one.
    closeExportSocket(exporter);
  }
}

TEST_F(UdpInitializeTest, SendsToTheCollectorOfTheSettings) {
  UdpReceiver receiver;
  run.settings.serverIP = "127.0.0.1";
  // With a receiver on port 40000 the setting would be 105536, which wraps back to 40000. The
  // datagram arrives only if the wrapped port is also the one used for sending.
  run.settings.listenerPort = receiver.port() + 65536;  // the low 16 bits count
  udpInitialize(run, exporter);
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  EXPECT_TRUE(receiver.receive());
}

TEST_F(UdpInitializeTest, ListWithoutACollectorCannotExportAndSaysWhichEntry) {
  for (const char* text : {"collector.example.com", "", "10.1.2", "256.1.1.1", "10.1.2.3:0", "10.1.2.3:65536",
                           "10.1.2.3:", "10.1.2.3:80x", "[::1", "[::1]4739", "[10.1.2.3]:5", "::1::2"}) {
    SCOPED_TRACE(text);
    // A fresh run and stage for each text keep the log records and ledger counts of one entry out
    // of the next. The members of the test class stay unused here.
    RunFixture fixture;
    ExportStage stage;
    fixture.run.settings.serverIP = text;
    fixture.run.settings.listenerPort = 9996;
    EXPECT_FALSE(udpInitialize(fixture.run, stage));
    EXPECT_FALSE(stage.destinations[0].socket.isOpen());
    EXPECT_EQ(stage.destinationCount(), 0u);

    generateFlowTemplate(fixture.run, stage, netflow::AddressFamily::IPv4);
    // sendThrough returns true although nothing can leave: a failed send is logged and does not
    // stop the caller. That no flow was sent shows only in flowSent and in the sequence number,
    // which both stay 0.
    EXPECT_TRUE(
        sendThrough<FlowKind::TCPv4>(fixture.run, stage, flowsOf<FlowKind::TCPv4>(3, fixture.run.runStartTime + 1)));
    EXPECT_EQ(fixture.run.ledger.flowSent.load(), 0u);
    EXPECT_EQ(stage.destinations[0].sequenceNumber, 0u);

    std::vector<std::string> records;
    for (const LogRecord& record : fixture.records()) {
      // The remaining records are compared as a whole and in order, so an additional one from
      // udpInitialize or the senders fails the test too.
      if (record.category == "LOGGER") continue;
      records.push_back(record.level + " " + record.category + " " + record.function + " " + record.message);
    }
    const std::vector<std::string> sends = {"ERROR SENDER generateFlowTemplate Template sending failed for IPv4.",
                                            "ERROR SENDER generateNetflowPacketTCP Sending failed for TCPv4 flow."};
    std::vector<std::string> expected;
    // An empty setting gives a single record, since there is no entry to parse. Any other text
    // gives three: the inet_pton result, the entry left out, and the summary that no collector
    // remains.
    if (*text == '\0') {
      expected = {"ERROR MAIN udpInitialize No collector address, no NetFlow packet will be sent : KRT_IP \"\""};
    } else {
      ASSERT_GE(records.size(), 1u);
      // Searching backwards from position 0 makes rfind a prefix test. The number after the prefix
      // is not fixed by this test, so the actual record is copied into the expected list once its
      // prefix has been checked.
      EXPECT_EQ(records[0].rfind("INFO MAIN udpInitialize Res of inet_pton is : ", 0), 0u);
      expected = {records[0],
                  std::string("ERROR MAIN udpInitialize Collector is not an IPv4 or IPv6 address with an optional port "
                              "from 1 to 65535, left out : ") +
                      text,
                  std::string("ERROR MAIN udpInitialize No usable collector address, no NetFlow packet will be sent : "
                              "KRT_IP \"") +
                      text + "\""};
    }
    expected.insert(expected.end(), sends.begin(), sends.end());
    EXPECT_EQ(records, expected);
    closeExportSocket(stage);
  }
}

// Every collector of the list gets every packet, numbered on its own; the bad entries are named and
// left out, the entries after the eighth collector too.
TEST_F(UdpInitializeTest, EveryCollectorOfTheListGetsEveryPacket) {
  UdpReceiver v4;
  UdpReceiver v6(UdpReceiver::Family::IPv6);
  UdpReceiver byDefault;
  run.settings.listenerPort = byDefault.port();
  // Five entries give three destinations. Usable ones are stored without gaps, so [::1] is at
  // index 1 although "nowhere" stands before it. The blanks around "nowhere" are trimmed, as the
  // error text expected below shows.
  run.settings.serverIP = "127.0.0.1:" + std::to_string(v4.port()) + ", nowhere ,[::1]:" + std::to_string(v6.port()) +
                          ",127.0.0.1,10.1.2.3:99999";
  ASSERT_TRUE(udpInitialize(run, exporter));
  ASSERT_EQ(exporter.destinationCount(), 3u);
  EXPECT_TRUE(exporter.destinations[1].socket.isIpv6());
  EXPECT_EQ(exporter.destinations[1].name, "[::1]:" + std::to_string(v6.port()));

  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  ASSERT_TRUE(sendThrough<FlowKind::TCPv4>(run, exporter, flowsOf<FlowKind::TCPv4>(45, run.runStartTime + 1)));
  EXPECT_EQ(run.ledger.flowSent.load(), 3u * 45u);  // every collector's records
  for (UdpReceiver* receiver : {&v4, &v6, &byDefault}) {
    const std::vector<Datagram> got = receiver->receiveAll();
    // One template and three data packets for the 45 flows. In a NetFlow v9 header the sequence
    // number is at offset 12 and counts packets, so each collector sees 0, 1, 2, 3 and its
    // destination ends with 4 as the next number.
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(be32(got[i], 12), i);
  }
  for (std::size_t d = 0; d < 3; ++d) EXPECT_EQ(exporter.destinations[d].sequenceNumber, 4u);

  std::vector<std::string> errors;
  for (const LogRecord& record : records()) {
    if (record.level == "ERROR") errors.push_back(record.message);
  }
  const std::string entryError =
      "Collector is not an IPv4 or IPv6 address with an optional port from 1 to 65535, left out : ";
  EXPECT_EQ(errors, (std::vector<std::string>{entryError + "nowhere", entryError + "10.1.2.3:99999"}));
}

// IPFIX messages: version 10, their own length, the observation domain, and for each collector a
// sequence number that counts the data records sent before the message.
TEST_F(UdpInitializeTest, IpfixSequenceNumbersCountEachCollectorsDataRecords) {
  UdpReceiver v4;
  UdpReceiver v6(UdpReceiver::Family::IPv6);
  run.settings.exportFormat = ExportFormat::Ipfix;
  run.settings.exportSourceId = 77;
  run.settings.serverIP = "127.0.0.1:" + std::to_string(v4.port()) + ",[::1]:" + std::to_string(v6.port());
  ASSERT_TRUE(udpInitialize(run, exporter));
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  ASSERT_TRUE(sendThrough<FlowKind::TCPv4>(run, exporter, flowsOf<FlowKind::TCPv4>(45, run.runStartTime + 1)));
  for (UdpReceiver* receiver : {&v4, &v6}) {
    const std::vector<Datagram> got = receiver->receiveAll();
    ASSERT_EQ(got.size(), 4u);
    // The template holds no data records, so the first data message also starts at 0. The next two
    // start at 20 and 40, and the last 5 records bring the counter to 45. Counting messages as
    // NetFlow v9 does would give 0, 1, 2, 3.
    const std::uint32_t sequences[] = {0, 0, 20, 40};
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(be16(got[i], 0), 10u);
      // The IPFIX header is 16 bytes: version at 0, total length at 2, export time at 4, sequence
      // at 8 and observation domain at 12. The ID of the first set follows at 16.
      EXPECT_EQ(be16(got[i], 2), got[i].size());
      EXPECT_EQ(be32(got[i], 8), sequences[i]) << i;
      EXPECT_EQ(be32(got[i], 12), 77u);
      EXPECT_EQ(be16(got[i], 16), i == 0 ? 2u : 260u);  // the template set, then data sets
    }
  }
  EXPECT_EQ(exporter.destinations[0].sequenceNumber, 45u);
  EXPECT_EQ(exporter.destinations[1].sequenceNumber, 45u);
}

TEST_F(UdpInitializeTest, AtMostEightCollectors) {
  std::string list;
  for (int i = 1; i <= 10; ++i) list += (i > 1 ? "," : "") + std::string("127.0.0.") + std::to_string(i);
  run.settings.serverIP = list;
  ASSERT_TRUE(udpInitialize(run, exporter));
  EXPECT_EQ(exporter.destinationCount(), 8u);
  EXPECT_EQ(exporter.destinations[7].name, "127.0.0.8:9996");
  std::vector<std::string> errors;
  for (const LogRecord& record : records()) {
    if (record.level == "ERROR") errors.push_back(record.message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "More than 8 collectors given, only the first 8 are used. Left out : 127.0.0.9",
                        "More than 8 collectors given, only the first 8 are used. Left out : 127.0.0.10"}));
}

// A collector that refuses every packet has its failures counted and named; the other one gets
// every packet with a sequence without gaps, as it would alone.
TEST_F(UdpInitializeTest, ARefusingCollectorChangesNothingForTheOther) {
  UdpReceiver listening(UdpReceiver::Family::IPv6);
  // Nothing listens on this port, so the loopback answers packets to it with a port unreachable.
  const std::uint16_t closed = freeUdpPort();
  run.settings.serverIP = "127.0.0.1:" + std::to_string(closed) + ",[::1]:" + std::to_string(listening.port());
  ASSERT_TRUE(udpInitialize(run, exporter));
  // A refusal is reported only by a send after the one that caused it, so several cycles are
  // needed to see any. Each sends one template and one packet of 20 flows, which makes 10
  // datagrams for the listening collector.
  for (int cycle = 0; cycle < 5; ++cycle) {
    generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
    ASSERT_TRUE(sendThrough<FlowKind::TCPv4>(run, exporter, flowsOf<FlowKind::TCPv4>(20, run.runStartTime + 1)));
  }
  const std::vector<Datagram> got = listening.receiveAll();
  ASSERT_EQ(got.size(), 10u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(be32(got[i], 12), i);
  EXPECT_EQ(exporter.destinations[1].failedSends, 0u);
  // How many refusals are reported depends on when the ICMP answers arrive, so only a lower bound
  // can be checked.
  EXPECT_GT(exporter.destinations[0].failedSends, 0u);
  EXPECT_EQ(exporter.failedSends, exporter.destinations[0].failedSends);

  HashMapGrouperSender grouper;
  writeStatistics(run, exporter, grouper, 0);
  bool named = false;
  for (const LogRecord& record : records()) {
    // At most 10 sends can fail here, which is just within the limit of failures with a record of
    // their own. One more would change the report to the WARNING wording and this search would
    // find nothing.
    if (record.message.find("Export packets that failed in this cycle : ") == 0 &&
        record.message.find(", collector : 127.0.0.1:" + std::to_string(closed)) != std::string::npos) {
      named = true;
    }
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(exporter.destinations[0].failedSends, 0u);
}

TEST_F(UdpInitializeTest, ClosingEndsSendsAndStartsTheSequenceAfresh) {
  UdpReceiver receiver;
  run.settings.serverIP = "127.0.0.1";
  run.settings.listenerPort = receiver.port();
  udpInitialize(run, exporter);
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  EXPECT_EQ(exporter.destinations[0].sequenceNumber, 1u);
  closeExportSocket(exporter);
  EXPECT_FALSE(exporter.destinations[0].socket.isOpen());
  EXPECT_EQ(exporter.destinations[0].sequenceNumber, 0u);
  generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  // Only the template sent before the close arrives. The one after it fails without opening a
  // socket again, and its failure record is the only one from generateFlowTemplate.
  EXPECT_EQ(receiver.receiveAll().size(), 1u);
  EXPECT_EQ(messagesOf("generateFlowTemplate"), std::vector<std::string>{"Template sending failed for IPv4."});
}

// A collector listening on a port of the test's choice, so that it can come back on it.
class CollectorOnPort {
 public:
  // A failed bind is kept for bound() to report. If socket() fails, bind on the invalid descriptor
  // fails as well, so bound() covers both cases.
  explicit CollectorOnPort(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~CollectorOnPort() { ::close(socket_); }
  // The object owns its descriptor. A copy would close the same number a second time, perhaps
  // after it had been given to another socket.
  CollectorOnPort(const CollectorOnPort&) = delete;
  CollectorOnPort& operator=(const CollectorOnPort&) = delete;

  bool bound() const { return bound_; }
  // The next datagram and the port it came from.
  std::optional<std::pair<Datagram, std::uint16_t>> receive() {
    pollfd wait{socket_, POLLIN, 0};
    // Waits at most two seconds, so a datagram that never comes gives an empty result instead of
    // blocking the test in recvfrom.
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
  // The largest UDP payload over IPv4 is 65507 bytes, so 70000 bytes are refused by the system
  // with EMSGSIZE before anything is sent.
  const std::vector<std::uint8_t> huge(70000, 7);
  const std::vector<platform::DatagramView> batch = {
      {small.data(), 1}, {small.data(), 2}, {huge.data(), huge.size()}, {small.data(), 3}, {small.data(), 4}};
  SendResult stopped;
  EXPECT_EQ(exporter.destinations[0].socket.sendMany(batch.data(), batch.size(), stopped), 2u);
  // Starting again at the huge datagram returns 0 and gives the reason. sendMany does not step
  // over it, so the caller has to skip that entry, as the offset of 3 in the next call does.
  EXPECT_EQ(exporter.destinations[0].socket.sendMany(batch.data() + 2, 3, stopped), 0u);
  EXPECT_EQ(stopped.outcome, SendOutcome::Failed);
  EXPECT_EQ(stopped.systemError, EMSGSIZE);
  EXPECT_EQ(exporter.destinations[0].socket.sendMany(batch.data() + 3, 2, stopped), 2u);
  std::vector<std::size_t> sizes;
  // Each small datagram has its own length, so the sizes alone show which ones arrived and in what
  // order.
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
  // The ICMP answer may not be there yet at the next send, so sending is repeated until a refusal
  // is reported. The bound of 50 ends the loop if none ever is, and the ASSERT below then fails.
  while (exporter.failedSends == 0 && sends < 50) {
    generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
    ++sends;
  }
  ASSERT_GT(exporter.failedSends, 0u);
  EXPECT_EQ(exporter.lastFailedSend.outcome, SendOutcome::Refused);
  EXPECT_EQ(exporter.lastFailedSend.systemError, ECONNREFUSED);
  // A refused packet uses up a sequence number because it still leaves, whereas a send without an
  // open socket leaves the number unchanged.
  EXPECT_EQ(exporter.destinations[0].sequenceNumber, sends);  // every one of them left
  const std::vector<std::string> failures = messagesOf("generateFlowTemplate");
  EXPECT_EQ(failures, std::vector<std::string>(exporter.failedSends, "Template sending failed for IPv4."));
  // This send can itself pick up a pending refusal and raise failedSends, so the count for the
  // expected report is taken after it.
  EXPECT_TRUE(sendThrough<FlowKind::TCPv4>(run, exporter, flowsOf<FlowKind::TCPv4>(3, run.runStartTime + 1)));

  // Once a cycle, the count and the system's reason; then they start afresh.
  const std::uint32_t failed = exporter.failedSends;
  HashMapGrouperSender grouper;
  writeStatistics(run, exporter, grouper);
  // The second call has nothing left to report. One record in the expected list therefore shows
  // that the first call cleared the count.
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
  // The exporter must find its collector on the very port that refused it before, so the rest of
  // the test makes sense only if the bind worked.
  ASSERT_TRUE(collector.bound());
  const std::uint32_t firstBack = exporter.destinations[0].sequenceNumber;
  for (int i = 0; i < 3; ++i) generateFlowTemplate(run, exporter, netflow::AddressFamily::IPv4);
  std::optional<std::uint16_t> sourcePort;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto received = collector.receive();
    ASSERT_TRUE(received) << i;
    EXPECT_EQ(headerOf(received->first).sequence, firstBack + i);
    if (!sourcePort) sourcePort = received->second;
    // The same source port on all three packets shows that the exporter keeps its socket after a
    // refusal.
    EXPECT_EQ(received->second, *sourcePort);
  }
  EXPECT_EQ(exporter.destinations[0].sequenceNumber, firstBack + 3);
  // At most the first of them brought the report of a refusal from before.
  EXPECT_LE(exporter.failedSends, 1u);
}

// A collector that takes nothing: the first failed packets of a cycle have their record each,
// the others one WARNING at the cycle's end, and the counts stay exact; each cycle starts afresh.
TEST_F(UdpInitializeTest, FailedPacketsPastTheFirstTenOfACycleShareOneWarning) {
  run.settings.serverIP = "collector.example";  // no collector, no socket: every send fails
  run.settings.listenerPort = 9996;
  udpInitialize(run, exporter);
  HashMapGrouperSender grouper;
  const std::uint32_t kLimit = ExportStage::kFailedSendsWithARecord;
  struct Cycle {
    std::uint32_t failed;
    std::vector<std::string> cycleEnd;  // level and message of the cycle's own failure record
  };
  // The limit is 10. With 25 failures, 10 have their own record and the WARNING covers the other
  // 15; with 11 it covers 1. At exactly 10 nothing was held back, so the ERROR with the full count
  // appears instead. The counts are spelled out in the texts, so a new limit means changing the
  // second one.
  const Cycle cycles[] = {
      {kLimit + 15,
       {"WARNING Export packets that failed in this cycle without a record of their own : 15, last error : the "
        "exporter socket is not open"}},
      {kLimit, {"ERROR Export packets that failed in this cycle : 10, last reason : the exporter socket is not open"}},
      {kLimit + 1,
       {"WARNING Export packets that failed in this cycle without a record of their own : 1, last error : the "
        "exporter socket is not open"}},
  };
  std::uint64_t failedSoFar = 0;
  for (const Cycle& cycle : cycles) {
    // records() returns the log from its beginning, so the size before the cycle marks where this
    // cycle's own records start.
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
    // The ledger keeps the total over all cycles, 25, then 35, then 46, while the count in the
    // exporter goes back to 0 after each report.
    EXPECT_EQ(run.ledger.exported.datagramsFailed, failedSoFar);
    EXPECT_EQ(exporter.failedSends, 0u);
  }
}

// A library never ends its host: no socket is an ERROR record and a false result, on which the
// run ends in order.
TEST_F(UdpInitializeTest, NoSocketIsAnErrorRecordAndAFalseResultNotAnExit) {
  // In the "fast" style the child is a plain fork that goes straight on into the statement, so it
  // has the fixture and the lambda's captures as they are at that moment.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::filesystem::path childLog = dir.path() / "child.log";
  auto withoutDescriptors = [&] {
    Logger childLogger;
    // The log file has to be opened before the limit is lowered, because opening it takes a
    // descriptor too. Descriptors that are already open keep working under the lower limit.
    childLogger.createLogFileAndQueue(childLog.string());
    RunContext childRun(childLogger);
    childRun.settings.serverIP = "127.0.0.1";
    // No descriptor left for a socket.
    const rlimit none{0, 0};
    // This affects the child process only. With the hard limit at 0 as well, an ordinary process
    // could not raise it again.
    setrlimit(RLIMIT_NOFILE, &none);
    const bool opened = udpInitialize(childRun, exporter);
    // _Exit runs no destructors, so a record still in the queue would be lost without this flush.
    childLogger.flushLogQueue();
    // Without the process's exit handlers: the test framework's statics are not the child's.
    std::_Exit(opened ? 1 : 0);
  };
  // Exit code 0 stands for the expected false result, since the child exits with 1 if a socket was
  // opened.
  EXPECT_EXIT(withoutDescriptors(), ::testing::ExitedWithCode(0), "");
  // The record reaches the log on the way out.
  std::vector<std::string> records;
  // The child's memory is gone once it exits, so its log file is the way for its records to reach
  // this process.
  for (const std::string& line : readLines(childLog)) {
    const LogRecord record = parseLogLine(line);
    if (record.function == "udpInitialize")
      records.push_back(record.level + " " + record.category + " " + record.message);
  }
  EXPECT_EQ(records, std::vector<std::string>{"ERROR MAIN Unable to create socket."});
}

}  // namespace
}  // namespace qvt
