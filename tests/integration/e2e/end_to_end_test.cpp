// The whole product as its users run it: capture on a veth pair, a real collector on loopback,
// the JVM host or the command-line host, an orderly stop, and every flow checked against the
// oracle.
#include <gtest/gtest.h>

#include <csignal>
#include <numeric>
#include <optional>
#include <thread>

#include "support/collectors.hpp"
#include "support/jvm_host.hpp"
#include "support/log_capture.hpp"
#include "support/veth_namespace.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;

// Handed to the capture generator and later expected as the sum of the statistics files, so both
// sides follow a change here.
constexpr int kPackets = 3000;
// Logged once the interface is open and before the trial read, but only while no protocols are
// skipped: a skip list in the settings below would leave replayOnceCapturing waiting in vain.
constexpr const char* kCaptureReady = "No protocols are set to be skipped. skipProtocols is empty.";

// Parses the whole log anew every 20 ms and wants the message equal in full, not just contained.
// Returns false once the limit has passed.
bool waitForMessage(const std::filesystem::path& log, const std::string& message, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const test::LogRecord& r : test::parseLog(log)) {
      if (r.message == message) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A test starts its host, calls replayOnceCapturing, ends the host and only then calls
// expectExportedAsTheOracleSays, which stops the collector and so must come after the last export.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::VethNamespace::available()) GTEST_SKIP() << "needs root and iproute2";
    veth.emplace();
    nfcapd.emplace(work.path() / "collector");
    ASSERT_TRUE(nfcapd->ready());

    capture = (work.path() / "mixed.pcap").string();
    const std::string source = QVT_SOURCE_DIR;
    ASSERT_EQ(test::runCommand({"/usr/bin/python3", source + "/tests/data/make_mixed_capture.py", capture,
                                std::to_string(kPackets), "300", "7"})
                  .exitStatus,
              0);
    // The oracle works out the expected flows from the same capture file that is replayed later.
    // Its output is kept in a file because the comparison script reads it by path and the packet
    // totals are taken from its beginning.
    const test::CommandResult oracle =
        test::runCommand({"/usr/bin/python3", source + "/tests/oracle/flow_oracle.py", capture, "0"});
    ASSERT_EQ(oracle.exitStatus, 0) << oracle.errors;
    oracleOutput = work.path() / "oracle.txt";
    test::writeFile(oracleOutput, oracle.output);

    std::filesystem::create_directories(home.path() / "logs");
    // The port is the one the collector reports, so it has to be ready before the settings are
    // written.
    test::writeFile(home.path() / "conf/sensor/Conf.properties",
                    "SENSOR_NIC=" + veth->hostInterface() +
                        "\nKRT_IP=127.0.0.1\nLISTENER_PORT=" + std::to_string(nfcapd->port()) +
                        "\nFLOW_HOLDING_DURATION=2\nCAPTURE_PERIOD=1\nANALYSER_THREADS_COUNT=4\n");
  }

  std::filesystem::path logFile() const { return home.path() / "logs/QVTLog.log"; }

  // Once the interface is open, sends the capture at a bounded rate and lets the kernel hand
  // over the last frames.
  void replayOnceCapturing() {
    ASSERT_TRUE(waitForMessage(logFile(), kCaptureReady, 60s));
    // At 1500 packets a second the 3000 packets take about two seconds.
    ASSERT_EQ(veth->replayFromNamespace(capture, "--pps=1500"), 0);
    std::this_thread::sleep_for(1500ms);
  }

  // Everything the collector stored equals the oracle, and every packet was counted once.
  void expectExportedAsTheOracleSays() {
    nfcapd->stop();
    // These seven columns are the input of the comparison script, so the format and the script
    // must change together.
    const test::CommandResult flows = nfcapd->nfdump({"-q", "-N", "-o", "fmt:%sa %da %sp %dp %pr %opkt %obyt"});
    ASSERT_EQ(flows.exitStatus, 0) << flows.errors;
    const std::filesystem::path stored = work.path() / "nfdump.txt";
    test::writeFile(stored, flows.output);
    const test::CommandResult compared = test::runCommand(
        {"/usr/bin/python3", std::string(QVT_SOURCE_DIR) + "/tests/integration/e2e/compare_collector_flows.py",
         oracleOutput.string(), stored.string()});
    EXPECT_EQ(compared.exitStatus, 0) << compared.output << compared.errors;
    // The collector counts gaps in the sequence numbers of the export packets; zero means that
    // none was lost on the way.
    EXPECT_NE(nfcapd->nfdump({"-I"}).output.find("Sequence failures: 0\n"), std::string::npos);

    std::uint64_t packets = 0;
    std::uint64_t ipPackets = 0;
    // Each file holds one cycle's line, such as 1,0,1,1 for sent, drop, totc and ipc. The sums are
    // whole only if no cycle's file was written over, so the run has to stay short.
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "QVT/FlowTemp")) {
      std::istringstream line(test::readFile(entry.path()));
      std::uint64_t sent = 0, drop = 0, totc = 0, ipc = 0;
      char comma = 0;
      line >> sent >> comma >> drop >> comma >> totc >> comma >> ipc;
      packets += totc;
      ipPackets += ipc;
    }
    EXPECT_EQ(packets, static_cast<std::uint64_t>(kPackets));
    std::istringstream totals(test::readFile(oracleOutput));
    std::string word;
    std::uint64_t oraclePackets = 0, oracleIp = 0;
    // The oracle's output begins with a word, the packet count, another word and the IP packet
    // count; the words are read only to get past them.
    totals >> word >> oraclePackets >> word >> oracleIp;
    EXPECT_EQ(ipPackets, oracleIp);

    for (const test::LogRecord& r : test::parseLog(logFile())) {
      EXPECT_TRUE(r.level != "ERROR" && r.level != "EXCEPTION") << r.level << " " << r.message;
    }
  }

  test::TempDir work;
  test::TempDir home;
  std::optional<test::VethNamespace> veth;
  std::optional<test::NfcapdCollector> nfcapd;
  std::string capture;
  std::filesystem::path oracleOutput;
};

TEST_F(EndToEndTest, JvmRunExportsEveryFlowAndStopsCleanly) {
  const std::filesystem::path stopFile = work.path() / "stop-now";
  test::JvmResult result;
  // runJvmHost returns only when the host has ended, so it runs beside the replay. The thread
  // writes result, which may be read only after the join.
  std::thread jvm([&] {
    result = test::runJvmHost(QVT_JAVA, QVT_JAVA_CLASSES, QVT_LIBRARY, QVT_SANITIZE_MODE, home.home() + "1000",
                              logFile().string(), "Packet capture started.", "stop-file:" + stopFile.string(), 120);
  });
  // A failed ASSERT in this helper leaves the helper alone, so the stop file is still written and
  // the thread still joined.
  replayOnceCapturing();
  test::writeFile(stopFile, "");
  jvm.join();
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  expectExportedAsTheOracleSays();

  // The run's records come in the order in which its parts meet.
  std::vector<std::string> messages;
  for (const test::LogRecord& r : test::parseLog(logFile())) messages.push_back(r.message);
  // Gives the index of the first record with this message, or -1 if there is none.
  auto at = [&](const std::string& m) {
    const auto it = std::find(messages.begin(), messages.end(), m);
    return it == messages.end() ? std::ptrdiff_t{-1} : it - messages.begin();
  };
  const std::vector<std::string> inOrder = {"Logger file opened and logger thread started.",
                                            "Starting dispatcher thread.",
                                            "Starting producer thread.",
                                            "Starting sender thread.",
                                            "Starting analyser threads.",
                                            "Packet capture started.",
                                            "Grouped hashmaps and sent flows."};
  // Starting at -1 makes the loop check presence as well as order: the first record may have index
  // 0, while an absent one gives -1, which is never greater than previous.
  std::ptrdiff_t previous = -1;
  for (const std::string& m : inOrder) {
    const std::ptrdiff_t index = at(m);
    EXPECT_GT(index, previous) << m;
    previous = index;
  }
  // This record has no fixed place among the later ones; it just must not come before the
  // analysers start.
  EXPECT_GE(at("UdpSocket created."), at("Starting analyser threads."));
}

TEST_F(EndToEndTest, CommandLineRunExportsEveryFlowAndStopsOnSigterm) {
  test::ChildProcess engine({QVT_ENGINE_CLI, "run", home.path().string()}, work.path() / "cli.out",
                            work.path() / "cli.err");
  replayOnceCapturing();
  // SIGTERM has to end in an orderly stop with status 0 within 60 seconds. The comparison waits
  // for it, because the last flows are sent during the stop.
  EXPECT_EQ(engine.stop(SIGTERM, 60000ms), 0) << test::readFile(work.path() / "cli.err");
  expectExportedAsTheOracleSays();
}

}  // namespace
}  // namespace qvt
