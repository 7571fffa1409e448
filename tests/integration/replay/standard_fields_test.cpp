// NETFLOW_FIELDS=standard as three decoders we did not write read it: nfdump's usual views show
// the packets, bytes and ICMP type.code, tshark finds nothing to fault, nfacctd (pmacct) counts
// every flow. Each against the oracle's flows of a generated capture, whose bytes are the IP
// packets' lengths.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <thread>

#include "support/collectors.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;

std::string source(const std::string& relative) { return std::string(QVT_SOURCE_DIR) + "/" + relative; }

class StandardFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"nfcapd", "tshark", "nfacctd"}) {
      if (!test::programAvailable(program)) GTEST_SKIP() << "needs " << program;
    }
    capture = (work.path() / "mixed.pcap").string();
    ASSERT_EQ(
        test::runCommand({"/usr/bin/python3", source("tests/data/make_mixed_capture.py"), capture, "3000", "300", "7"})
            .exitStatus,
        0);
    const test::CommandResult oracle =
        test::runCommand({"/usr/bin/python3", source("tests/oracle/flow_oracle.py"), capture, "0", "ip"});
    ASSERT_EQ(oracle.exitStatus, 0) << oracle.errors;
    oracleFile = work.path() / "mixed.oracle";
    test::writeFile(oracleFile, oracle.output);
  }

  void replayTo(std::uint16_t port) {
    test::TempDir home;
    std::filesystem::create_directories(home.path() / "logs");
    test::writeFile(home.path() / "conf/sensor/Conf.properties",
                    "KRT_IP=127.0.0.1\nLISTENER_PORT=" + std::to_string(port) + "\nNETFLOW_FIELDS=standard\n");
    const test::CommandResult result =
        test::runCommand({QVT_ENGINE_CLI, "replay", capture, "--home", home.path().string()}, 60s);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
  }

  // "src dst srcPort dstPort protocol packets bytes" lines against the oracle.
  void expectOracleFlows(const std::string& lines, const std::string& name) {
    const std::filesystem::path stored = work.path() / name;
    test::writeFile(stored, lines);
    const test::CommandResult compared =
        test::runCommand({"/usr/bin/python3", source("tests/integration/e2e/compare_collector_flows.py"),
                          oracleFile.string(), stored.string()});
    EXPECT_EQ(compared.exitStatus, 0) << compared.output << compared.errors;
  }

  test::TempDir work;
  std::string capture;
  std::filesystem::path oracleFile;
};

TEST_F(StandardFieldsTest, NfdumpShowsPacketsBytesAndIcmpTypeInItsUsualViews) {
  test::NfcapdCollector nfcapd(work.path() / "nfcapd");
  ASSERT_TRUE(nfcapd.ready());
  replayTo(nfcapd.port());
  nfcapd.stop();
  // The generic counters, which nfdump fills from IN_BYTES and IN_PKTS.
  const test::CommandResult flows = nfcapd.nfdump({"-q", "-N", "-o", "fmt:%sa %da %sp %dp %pr %pkt %byt"});
  ASSERT_EQ(flows.exitStatus, 0) << flows.errors;
  expectOracleFlows(flows.output, "nfdump.flows");
  // -o long: the three echo-request flows show their type and code.
  const test::CommandResult icmp = nfcapd.nfdump({"-q", "-o", "long", "proto icmp"});
  std::size_t echoes = 0;
  std::istringstream lines(icmp.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(":8.0 ") != std::string::npos) ++echoes;
  }
  EXPECT_EQ(echoes, 3u) << icmp.output;
  EXPECT_NE(nfcapd.report().find("Sequence Errors: 0,"), std::string::npos) << nfcapd.report();
}

TEST_F(StandardFieldsTest, TsharkDecodesTheStandardTemplatesWithoutFault) {
  test::TsharkCollector tshark(work.path());
  ASSERT_TRUE(tshark.ready());
  replayTo(tshark.port());
  tshark.stop();
  const test::CommandResult faults = tshark.decode({"-Y", "_ws.malformed || _ws.expert.severity >= 0x00600000", "-T",
                                                    "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
  EXPECT_EQ(faults.output, "") << faults.output;
  const test::CommandResult templates =
      tshark.decode({"-Y", "cflow.template_id", "-T", "fields", "-e", "cflow.template_id"});
  EXPECT_NE(templates.output.find("260"), std::string::npos) << templates.output;
  EXPECT_NE(templates.output.find("261"), std::string::npos) << templates.output;
  // ICMP echo requests: type 8, code 0.
  const test::CommandResult icmp =
      tshark.decode({"-Y", "cflow.icmp_type_code_ipv4 == 0x0800", "-T", "fields", "-e", "frame.number"});
  EXPECT_FALSE(icmp.output.empty());
}

TEST_F(StandardFieldsTest, NfacctdCountsEveryFlow) {
  const std::uint16_t port = test::freeUdpPort();
  const std::filesystem::path csv = work.path() / "nfacctd.csv";
  const std::filesystem::path config = work.path() / "nfacctd.conf";
  test::writeFile(config, "daemonize: false\nnfacctd_ip: 127.0.0.1\nnfacctd_port: " + std::to_string(port) +
                              "\nplugins: print\naggregate: src_host, dst_host, src_port, dst_port, proto\n"
                              "print_output: csv\nprint_num_protos: true\nprint_refresh_time: 1\n"
                              "print_output_file: " +
                              csv.string() + "\n");
  test::ChildProcess nfacctd({"nfacctd", "-f", config.string()}, work.path() / "nfacctd.out",
                             work.path() / "nfacctd.err");
  // Ready once its socket is bound.
  bool bound = false;
  for (int i = 0; i < 100 && !bound; ++i) {
    std::this_thread::sleep_for(50ms);
    bound = test::readFile("/proc/net/udp").find([&] {
      char hex[8];
      std::snprintf(hex, sizeof hex, ":%04X ", port);
      return std::string(hex);
    }()) != std::string::npos;
  }
  ASSERT_TRUE(bound) << test::readFile(work.path() / "nfacctd.err");
  replayTo(port);
  // The print plugin writes its cache once a second, and on its way out.
  std::this_thread::sleep_for(1500ms);
  nfacctd.stop(SIGINT);

  // SRC_IP,DST_IP,SRC_PORT,DST_PORT,PROTOCOL,PACKETS,BYTES
  std::string lines;
  std::istringstream rows(test::readFile(csv));
  for (std::string row; std::getline(rows, row);) {
    std::istringstream fields(row);
    std::vector<std::string> parts;
    for (std::string part; std::getline(fields, part, ',');) parts.push_back(part);
    if (parts.size() != 7 || parts[0] == "SRC_IP") continue;
    lines += parts[0] + " " + parts[1] + " " + parts[2] + " " + parts[3] + " " + parts[4] + " " + parts[5] + " " +
             parts[6] + "\n";
  }
  expectOracleFlows(lines, "nfacctd.flows");
}

}  // namespace
}  // namespace qvt
