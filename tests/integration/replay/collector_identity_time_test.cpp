// What collectors make of the exporter's identity and of its times: two replays with their own
// Source IDs into one nfcapd, and captures whose time jumps, decoded by nfdump and tshark.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>
#include <sstream>

#include "support/collectors.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1709251200;  // 2024-03-01 00:00:00 UTC, the captures' first packet

std::string source(const std::string& relative) { return std::string(QVT_SOURCE_DIR) + "/" + relative; }

class CollectorIdentityTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::programAvailable("nfcapd") || !test::programAvailable("tshark")) GTEST_SKIP() << "needs nfcapd, tshark";
    // nfdump shows local time.
    setenv("TZ", "UTC", 1);
  }

  // The capture of tests/data/make_time_jump_capture.py with its flow 1002 at `jump` seconds.
  std::string jumpCapture(std::int64_t jump) {
    const std::string file = (work.path() / ("jump" + std::to_string(jump) + ".pcap")).string();
    EXPECT_EQ(test::runCommand(
                  {"/usr/bin/python3", source("tests/data/make_time_jump_capture.py"), file, std::to_string(jump)})
                  .exitStatus,
              0);
    return file;
  }

  // `qvt-engine replay` with a home whose settings send to `port` and add `extra`.
  void replay(const std::string& capture, std::uint16_t port, const std::string& extra) {
    test::TempDir home;
    std::filesystem::create_directories(home.path() / "logs");
    test::writeFile(home.path() / "conf/sensor/Conf.properties",
                    "KRT_IP=127.0.0.1\nLISTENER_PORT=" + std::to_string(port) + "\n" + extra);
    const test::CommandResult result =
        test::runCommand({QVT_ENGINE_CLI, "replay", capture, "--home", home.path().string()}, 60s);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
  }

  test::TempDir work;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Two exporters on one host, each numbering its own packets: with their own Source IDs the
// collector keeps two streams and finds no gap; with one ID the second stream's numbers clash.
TEST_F(CollectorIdentityTimeTest, TwoExportersWithTheirOwnSourceIdsAreTwoCleanStreams) {
  const std::string capture = jumpCapture(10);
  for (const bool ownIds : {true, false}) {
    SCOPED_TRACE(ownIds ? "own ids" : "one id");
    test::NfcapdCollector nfcapd(work.path() / (ownIds ? "own" : "one"));
    ASSERT_TRUE(nfcapd.ready());
    replay(capture, nfcapd.port(), ownIds ? "SOURCE_ID=7\n" : "");
    replay(capture, nfcapd.port(), ownIds ? "SOURCE_ID=4294967295\n" : "");
    nfcapd.stop();
    const std::string log = nfcapd.log();
    if (ownIds) {
      EXPECT_EQ(occurrences(log, "New v9 exporter"), 2u) << log;
      EXPECT_EQ(occurrences(log, "Domain: 7,"), 1u) << log;
      EXPECT_EQ(occurrences(log, "Domain: 4294967295,"), 1u) << log;
      EXPECT_NE(nfcapd.report().find("Sequence Errors: 0,"), std::string::npos) << nfcapd.report();
    } else {
      EXPECT_EQ(occurrences(log, "New v9 exporter"), 1u) << log;
      EXPECT_EQ(nfcapd.report().find("Sequence Errors: 0,"), std::string::npos) << nfcapd.report();
    }
    EXPECT_EQ(occurrences(nfcapd.nfdump({"-q", "-N", "-o", "fmt:%sp"}).output, "1002"), 2u);
  }
}

// Flow 1000 in seconds 0-1, 1001 in second 2, 1002 after the jump; each collector must show
// every flow at its own time. A flow older than the capture's first packet shows that second.
struct JumpCase {
  const char* name;
  std::int64_t jump;
  std::int64_t lastFlowStart;  // seconds after kStart as the collector must show them
};

class TimeJumpTest : public CollectorIdentityTimeTest, public ::testing::WithParamInterface<JumpCase> {};

std::map<int, std::pair<std::int64_t, std::int64_t>> expectedSpans(const JumpCase& c) {
  const std::int64_t lastFlowEnd = c.jump < 0 ? c.lastFlowStart : c.lastFlowStart + 1;
  return {{1000, {0, 1}}, {1001, {2, 2}}, {1002, {c.lastFlowStart, lastFlowEnd}}};
}

TEST_P(TimeJumpTest, NfdumpShowsEveryFlowAtItsTime) {
  const JumpCase& c = GetParam();
  test::NfcapdCollector nfcapd(work.path() / "nfcapd");
  ASSERT_TRUE(nfcapd.ready());
  replay(jumpCapture(c.jump), nfcapd.port(), "");
  nfcapd.stop();
  const test::CommandResult flows = nfcapd.nfdump({"-q", "-N", "-o", "csv"});
  ASSERT_EQ(flows.exitStatus, 0) << flows.errors;
  std::map<int, std::pair<std::int64_t, std::int64_t>> spans;
  std::istringstream lines(flows.output);
  for (std::string line; std::getline(lines, line);) {
    // csv: first, last, duration, addresses, source port...; times as "YYYY-MM-DD hh:mm:ss"
    std::istringstream fields(line);
    std::string first, last, duration, src, dst, port;
    if (!std::getline(fields, first, ',') || !std::getline(fields, last, ',') || !std::getline(fields, duration, ',') ||
        !std::getline(fields, src, ',') || !std::getline(fields, dst, ',') || !std::getline(fields, port, ',')) {
      continue;
    }
    auto seconds = [](const std::string& text) {
      std::tm parts{};
      std::istringstream in(text);
      in >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
      return static_cast<std::int64_t>(timegm(&parts)) - kStart;
    };
    if (first.size() < 19 || first[0] < '0' || first[0] > '9') continue;  // the header line
    spans[std::stoi(port)] = {seconds(first), seconds(last)};
  }
  EXPECT_EQ(spans, expectedSpans(c)) << flows.output;
  EXPECT_NE(nfcapd.report().find("Sequence Errors: 0,"), std::string::npos) << nfcapd.report();
}

TEST_P(TimeJumpTest, TsharkShowsEveryFlowAtItsTimeWithoutFault) {
  const JumpCase& c = GetParam();
  test::TsharkCollector tshark(work.path());
  ASSERT_TRUE(tshark.ready());
  replay(jumpCapture(c.jump), tshark.port(), "");
  tshark.stop();
  const test::CommandResult faults = tshark.decode({"-Y", "_ws.malformed || _ws.expert.severity >= 0x00600000", "-T",
                                                    "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
  EXPECT_EQ(faults.output, "") << faults.output;
  // Per data packet: UNIX Secs, sysUpTime and each record's port and times since boot.
  const test::CommandResult decoded =
      tshark.decode({"-Y", "cflow.srcport", "-T", "fields", "-E", "separator=;", "-e", "cflow.unix_secs", "-e",
                     "cflow.sysuptime", "-e", "cflow.srcport", "-e", "cflow.timestart", "-e", "cflow.timeend"});
  ASSERT_EQ(decoded.exitStatus, 0) << decoded.errors;
  std::map<int, std::pair<std::int64_t, std::int64_t>> spans;
  std::istringstream lines(decoded.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string unixSecs, upTime, ports, starts, ends;
    if (!std::getline(fields, unixSecs, ';') || !std::getline(fields, upTime, ';') ||
        !std::getline(fields, ports, ';') || !std::getline(fields, starts, ';') || !std::getline(fields, ends, ';')) {
      continue;
    }
    // The boot time that tshark derives, then each record's times after it.
    const double boot = std::stod(unixSecs) - std::stod(upTime);
    std::istringstream portList(ports), startList(starts), endList(ends);
    for (std::string port, start, end;
         std::getline(portList, port, ',') && std::getline(startList, start, ',') && std::getline(endList, end, ',');) {
      spans[std::stoi(port)] = {static_cast<std::int64_t>(boot + std::stod(start)) - kStart,
                                static_cast<std::int64_t>(boot + std::stod(end)) - kStart};
    }
  }
  EXPECT_EQ(spans, expectedSpans(GetParam())) << decoded.output;
}

constexpr std::int64_t kDay = 86400;

INSTANTIATE_TEST_SUITE_P(Captures, TimeJumpTest,
                         ::testing::Values(JumpCase{"HoursAhead", 5 * 3600, 5 * 3600},
                                           JumpCase{"SixtyDaysAhead", 60 * kDay, 60 * kDay},
                                           JumpCase{"YearsAhead", 3 * 365 * kDay, 3 * 365 * kDay},
                                           JumpCase{"AnHourBack", -3600, 0}),
                         [](const ::testing::TestParamInfo<JumpCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvt
