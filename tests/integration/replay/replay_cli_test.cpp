// `qvt-engine replay` as its users run it: a generated capture into nfcapd and tshark on
// loopback, every flow checked against the oracle and against a live run of the same capture on
// a veth pair, and damaged files that end the command with an error after what could be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "support/collectors.hpp"
#include "support/log_capture.hpp"
#include "support/veth_namespace.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr int kPackets = 3000;
constexpr const char* kFlowFormat = "fmt:%sa %da %sp %dp %pr %opkt %obyt";

std::string source(const std::string& relative) { return std::string(QVT_SOURCE_DIR) + "/" + relative; }

// The replay's end line, its numbers in order: packets read, flows exported, export datagrams
// sent and failed, cycles, packets lost; nothing when the output is not that one line.
std::optional<std::vector<std::uint64_t>> endLineNumbers(const std::string& output, const std::string& file) {
  const std::string lead = "qvt-engine: " + file + ": ";
  if (output.rfind(lead, 0) != 0 || output.empty() || output.back() != '\n') return std::nullopt;
  std::vector<std::uint64_t> numbers(6);
  char end = 0;
  const int read =
      std::sscanf(output.c_str() + lead.size(),
                  "%" SCNu64 " packets read, %" SCNu64 " flows exported, %" SCNu64 " export datagrams sent, %" SCNu64
                  " failed, %" SCNu64 " cycles, %" SCNu64 " packets lost%c",
                  &numbers[0], &numbers[1], &numbers[2], &numbers[3], &numbers[4], &numbers[5], &end);
  if (read != 7 || end != '\n' || output.find('\n') != output.size() - 1) return std::nullopt;
  return numbers;
}

test::CommandResult replay(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {QVT_ENGINE_CLI, "replay"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return test::runCommand(argv, 120s);
}

class ReplayCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::programAvailable("nfcapd") || !test::programAvailable("tshark")) GTEST_SKIP() << "needs nfcapd, tshark";
    capture = (work.path() / "mixed.pcap").string();
    ASSERT_EQ(test::runCommand({"/usr/bin/python3", source("tests/data/make_mixed_capture.py"), capture,
                                std::to_string(kPackets), "300", "7"})
                  .exitStatus,
              0);
    oracle = oracleOf(capture);
  }

  // The oracle's flows of a capture, in a file.
  std::filesystem::path oracleOf(const std::string& file) {
    const test::CommandResult result =
        test::runCommand({"/usr/bin/python3", source("tests/oracle/flow_oracle.py"), file, "0"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    const std::filesystem::path out = work.path() / (std::filesystem::path(file).filename().string() + ".oracle");
    test::writeFile(out, result.output);
    return out;
  }

  // Everything the collector stored, in the form the comparing scripts read.
  std::filesystem::path storedFlows(test::NfcapdCollector& collector, const std::string& name) {
    collector.stop();
    const test::CommandResult flows = collector.nfdump({"-q", "-N", "-o", kFlowFormat});
    EXPECT_EQ(flows.exitStatus, 0) << flows.errors;
    const std::filesystem::path out = work.path() / (name + ".nfdump");
    test::writeFile(out, flows.output);
    return out;
  }

  static void expectSameFlows(const std::string& script, const std::filesystem::path& first,
                              const std::filesystem::path& second) {
    const test::CommandResult compared =
        test::runCommand({"/usr/bin/python3", source(script), first.string(), second.string()});
    EXPECT_EQ(compared.exitStatus, 0) << compared.output << compared.errors;
  }
  void expectOracleFlows(const std::filesystem::path& stored, const std::filesystem::path& expected) {
    expectSameFlows("tests/integration/e2e/compare_collector_flows.py", expected, stored);
  }

  test::TempDir work;
  std::string capture;
  std::filesystem::path oracle;
};

// With the defaults and a collector option, or with a home folder's settings (another holding
// interval, other analysers, cycles cut elsewhere): the same flows, at the capture's own dates.
TEST_F(ReplayCliTest, ReplayExportsTheOraclesFlowsAtTheCapturesDates) {
  for (const bool withHome : {false, true}) {
    SCOPED_TRACE(withHome ? "home" : "defaults");
    test::NfcapdCollector nfcapd(work.path() / (withHome ? "with-home" : "defaults"));
    ASSERT_TRUE(nfcapd.ready());
    test::TempDir home;
    std::vector<std::string> arguments = {capture};
    if (withHome) {
      std::filesystem::create_directories(home.path() / "logs");
      test::writeFile(home.path() / "conf/sensor/Conf.properties",
                      "KRT_IP=127.0.0.1\nLISTENER_PORT=" + std::to_string(nfcapd.port()) +
                          "\nFLOW_HOLDING_DURATION=1\nANALYSER_THREADS_COUNT=3\n");
      arguments.insert(arguments.end(), {"--home", home.path().string()});
    } else {
      arguments.insert(arguments.end(), {"--collector", "127.0.0.1:" + std::to_string(nfcapd.port())});
    }
    const test::CommandResult result = replay(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    const auto numbers = endLineNumbers(result.output, capture);
    ASSERT_TRUE(numbers) << result.output;
    EXPECT_EQ((*numbers)[0], static_cast<std::uint64_t>(kPackets));
    EXPECT_EQ((*numbers)[3], 0u);
    EXPECT_GE((*numbers)[4], 1u);
    EXPECT_EQ((*numbers)[5], 0u);
    EXPECT_EQ(result.errors, "");

    const std::filesystem::path stored = storedFlows(nfcapd, withHome ? "with-home" : "defaults");
    expectOracleFlows(stored, oracle);
    // The end line's flows are the records the collector stored, one line each.
    const std::string lines = test::readFile(stored);
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n')), (*numbers)[1]);
    EXPECT_NE(nfcapd.nfdump({"-I"}).output.find("Sequence failures: 0\n"), std::string::npos);
    // The capture's packets span 2024-03-01 00:00:00 to 00:00:03 UTC.
    std::istringstream starts(nfcapd.nfdump({"-q", "-N", "-o", "fmt:%ts %te"}).output);
    std::size_t flows = 0;
    for (std::string first, firstTime, last, lastTime; starts >> first >> firstTime >> last >> lastTime; ++flows) {
      EXPECT_EQ(first, "2024-03-01");
      EXPECT_EQ(firstTime.substr(0, 7), "00:00:0");
      EXPECT_LE(firstTime, lastTime);
    }
    EXPECT_GE(flows, 300u);
    if (withHome) {
      for (const test::LogRecord& r : test::parseLog(home.path() / "logs/QVTLog.log")) {
        EXPECT_TRUE(r.level != "ERROR" && r.level != "EXCEPTION" && r.level != "WARNING") << r.message;
      }
    }
  }
}

// The header of every export packet carries packet time, which tshark decodes as the exporter's
// clock: UNIX Secs within the capture, sysUpTime counted from the second before the first packet.
TEST_F(ReplayCliTest, ExportHeadersCarryTheCapturesTime) {
  test::TsharkCollector tshark(work.path());
  ASSERT_TRUE(tshark.ready());
  ASSERT_EQ(replay({capture, "--collector", "127.0.0.1:" + std::to_string(tshark.port())}).exitStatus, 0);
  tshark.stop();
  const test::CommandResult decoded = tshark.decode({"-T", "fields", "-e", "cflow.unix_secs", "-e", "cflow.sysuptime"});
  ASSERT_EQ(decoded.exitStatus, 0) << decoded.errors;
  std::istringstream lines(decoded.output);
  std::size_t packets = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::int64_t unixSecs = 0;
    double upTime = 0;
    if (!(fields >> unixSecs >> upTime)) continue;  // the probes
    ++packets;
    EXPECT_GE(unixSecs, 1709251200);
    EXPECT_LE(unixSecs, 1709251202);
    EXPECT_DOUBLE_EQ(upTime, static_cast<double>(unixSecs - 1709251199));
  }
  EXPECT_GT(packets, 2u);
}

// The same capture, once replayed and once sent onto a veth pair that `qvt-engine run` captures:
// both runs store the oracle's flows, and so the same flows.
TEST_F(ReplayCliTest, ReplayAndLiveRunOfOneCaptureExportTheSameFlows) {
  if (!test::VethNamespace::available()) GTEST_SKIP() << "needs root and iproute2";
  test::VethNamespace veth;
  test::NfcapdCollector live(work.path() / "live");
  test::NfcapdCollector replayed(work.path() / "replayed");
  ASSERT_TRUE(live.ready() && replayed.ready());

  test::TempDir home;
  std::filesystem::create_directories(home.path() / "logs");
  test::writeFile(home.path() / "conf/sensor/Conf.properties",
                  "SENSOR_NIC=" + veth.hostInterface() + "\nKRT_IP=127.0.0.1\nLISTENER_PORT=" +
                      std::to_string(live.port()) + "\nFLOW_HOLDING_DURATION=2\nANALYSER_THREADS_COUNT=4\n");
  {
    test::ChildProcess engine({QVT_ENGINE_CLI, "run", home.path().string()}, work.path() / "run.out",
                              work.path() / "run.err");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool capturing = false;
    while (!capturing && std::chrono::steady_clock::now() < deadline) {
      for (const test::LogRecord& r : test::parseLog(home.path() / "logs/QVTLog.log")) {
        capturing = capturing || r.message == "No protocols are set to be skipped. skipProtocols is empty.";
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(capturing);
    ASSERT_EQ(veth.replayFromNamespace(capture, "--pps=1500"), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(engine.stop(SIGTERM, 60000ms), 0) << test::readFile(work.path() / "run.err");
  }
  const test::CommandResult result = replay({capture, "--collector", "127.0.0.1:" + std::to_string(replayed.port())});
  EXPECT_EQ(result.exitStatus, 0) << result.errors;

  const std::filesystem::path liveFlows = storedFlows(live, "live");
  const std::filesystem::path replayedFlows = storedFlows(replayed, "replayed");
  expectOracleFlows(liveFlows, oracle);
  expectOracleFlows(replayedFlows, oracle);
  expectSameFlows("tests/integration/replay/same_collector_flows.py", liveFlows, replayedFlows);
}

// A file cut short or not a capture at all: an error naming the file and the library's reason,
// a non-zero exit, and every packet before the damage at the collector.
TEST_F(ReplayCliTest, DamagedCaptureEndsWithAnErrorAfterExportingWhatWasRead) {
  const std::string bytes = test::readFile(capture);
  const std::string cut = (work.path() / "cut.pcap").string();
  test::writeFile(cut, bytes.substr(0, bytes.size() * 2 / 3 + 7));
  const std::string text = (work.path() / "notes.pcap").string();
  test::writeFile(text, "these are not packets\n");

  struct Damage {
    std::string file;
    std::string message;
    bool somethingRead;
  };
  for (const Damage& damage : {Damage{cut, "could not be read to its end (truncated dump file", true},
                               Damage{text, "cannot read the capture file " + text + ": ", false},
                               Damage{(work.path() / "none.pcap").string(), "No such file or directory", false}}) {
    SCOPED_TRACE(damage.file);
    test::NfcapdCollector nfcapd(work.path() / std::filesystem::path(damage.file).stem());
    ASSERT_TRUE(nfcapd.ready());
    const test::CommandResult result =
        replay({damage.file, "--collector", "127.0.0.1:" + std::to_string(nfcapd.port())});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.errors.find(damage.message), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("| ERROR "), std::string::npos) << result.errors;  // the log's record, shown
    const std::filesystem::path stored = storedFlows(nfcapd, std::filesystem::path(damage.file).stem().string());
    if (damage.somethingRead) {
      // The oracle reads a cut file as the capture library does: up to the last whole record.
      expectOracleFlows(stored, oracleOf(cut));
    } else {
      EXPECT_EQ(test::readFile(stored), "No matching flows\n");
    }
  }
}

// A home folder's settings with another collector on the command line: the command line wins,
// the home's problems are shown on standard error, and a collector that refuses every export
// ends the command with its own status after the whole file was read.
TEST_F(ReplayCliTest, CollectorOptionOverridesTheHomeAndRefusedExportsFailTheCommand) {
  test::UdpReceiver homeCollector;
  test::UdpReceiver given;
  test::TempDir home;
  std::filesystem::create_directories(home.path() / "logs");
  test::writeFile(home.path() / "conf/sensor/Conf.properties",
                  "KRT_IP=127.0.0.1\nLISTENER_PORT=" + std::to_string(homeCollector.port()) +
                      "\nFLOW_HOLDING_DURATION=1\nANALYSER_THREADS_COUNT=x2\n");
  const test::CommandResult result =
      replay({capture, "--home", home.path().string(), "--collector", "127.0.0.1:" + std::to_string(given.port())});
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  const auto numbers = endLineNumbers(result.output, capture);
  ASSERT_TRUE(numbers) << result.output;
  EXPECT_EQ(given.receiveAll(500ms).size(), (*numbers)[2]);
  EXPECT_GT((*numbers)[2], 0u);
  EXPECT_FALSE(homeCollector.receive(100ms));
  // The setting that could not be read, as its log record.
  EXPECT_NE(result.errors.find("| ERROR "), std::string::npos) << result.errors;
  EXPECT_NE(result.errors.find("ANALYSER_THREADS_COUNT"), std::string::npos) << result.errors;

  // Nothing listens at a port just freed: the collector's host refuses every datagram.
  const std::uint16_t closedPort = test::freeUdpPort();
  const test::CommandResult refused = replay({capture, "--collector", "127.0.0.1:" + std::to_string(closedPort)});
  EXPECT_EQ(refused.exitStatus, 4) << refused.errors;
  const auto refusedNumbers = endLineNumbers(refused.output, capture);
  ASSERT_TRUE(refusedNumbers) << refused.output;
  EXPECT_EQ((*refusedNumbers)[0], static_cast<std::uint64_t>(kPackets));
  EXPECT_GT((*refusedNumbers)[3], 0u);
  EXPECT_NE(refused.errors.find("were not sent"), std::string::npos) << refused.errors;
}

TEST_F(ReplayCliTest, UnusableOptionsAreRefused) {
  for (const char* collector : {"localhost:9996", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "::1:9996"}) {
    const test::CommandResult result = replay({capture, "--collector", collector});
    EXPECT_EQ(result.exitStatus, 2) << collector;
    EXPECT_NE(result.errors.find("--collector"), std::string::npos) << result.errors;
  }
  test::TempDir home;
  EXPECT_EQ(replay({capture, "--home", (home.path() / "missing").string()}).exitStatus, 2);
  EXPECT_EQ(replay({capture, "--home", home.path().string(), "--collector", "127.0.0.1"}).exitStatus, 2);
}

}  // namespace
}  // namespace qvt
