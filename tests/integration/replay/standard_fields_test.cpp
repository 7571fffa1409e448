// NETFLOW_FIELDS=standard as three decoders we did not write read it: nfdump's usual views show
// the packets, bytes and ICMP type.code, tshark finds nothing to fault, nfacctd (pmacct) counts
// every flow. Each against the oracle's flows of a generated capture, whose bytes are the IP
// packets' lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>

#include "support/collectors.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;

// Paths are taken from the QVT_SOURCE_DIR build definition, so the scripts are found from whatever
// folder the test is started in. Pass `relative` without a leading slash.
std::string source(const std::string& relative) { return std::string(QVT_SOURCE_DIR) + "/" + relative; }

// One record per line, "src dst srcPort dstPort protocol first last", the times in seconds since
// 1970, from tshark's fields of each packet: its header time ("Mar  1, 2024 00:00:03.000000000
// UTC"), its uptime, then per record (joined by '|') the addresses of its family, ports, protocol
// and the start and end as uptimes.
std::string tsharkRecordTimes(const std::string& decoded) {
  const auto split = [](const std::string& text, char by) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);) parts.push_back(part);
    return parts;
  };
  std::ostringstream out;
  out.precision(15);
  std::istringstream lines(decoded);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> fields = split(line, '\t');
    if (fields.size() < 11) continue;
    std::tm header{};
    const std::string stamp = fields[0];
    if (strptime(stamp.c_str(), "%b %d, %Y %H:%M:%S", &header) == nullptr) continue;
    const double base = static_cast<double>(timegm(&header)) - std::stod(fields[1]);
    const bool v6 = fields[2].empty();
    const std::vector<std::string> src = split(fields[v6 ? 3 : 2], '|');
    const std::vector<std::string> dst = split(fields[v6 ? 5 : 4], '|');
    const std::vector<std::string> srcPort = split(fields[6], '|');
    const std::vector<std::string> dstPort = split(fields[7], '|');
    const std::vector<std::string> protocol = split(fields[8], '|');
    const std::vector<std::string> start = split(fields[9], '|');
    const std::vector<std::string> end = split(fields[10], '|');
    for (std::size_t i = 0; i < start.size() && i < src.size() && i < dst.size() && i < srcPort.size() &&
                            i < dstPort.size() && i < protocol.size() && i < end.size();
         ++i) {
      out << src[i] << " " << dst[i] << " " << srcPort[i] << " " << dstPort[i] << " " << protocol[i] << " "
          << base + std::stod(start[i]) << " " << base + std::stod(end[i]) << "\n";
    }
  }
  return out.str();
}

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

  void replayTo(std::uint16_t port, const std::string& fields = "standard", const std::string& file = "",
                const std::string& more = "", int expectedExit = 0) {
    test::TempDir home;
    std::filesystem::create_directories(home.path() / "logs");
    test::writeFile(
        home.path() / "conf/sensor/Conf.properties",
        "KRT_IP=127.0.0.1\nLISTENER_PORT=" + std::to_string(port) + "\nNETFLOW_FIELDS=" + fields + "\n" + more);
    const test::CommandResult result = test::runCommand(
        {QVT_ENGINE_CLI, "replay", file.empty() ? capture : file, "--home", home.path().string()}, 60s);
    EXPECT_EQ(result.exitStatus, expectedExit) << result.errors;
  }

  // "src dst srcPort dstPort protocol packets bytes" lines against the oracle.
  void expectOracleFlows(const std::string& lines, const std::string& name) {
    // The oracle goes first and the stored flows second on the script's command line; `name` only
    // keeps the file apart from others in the work folder.
    const std::filesystem::path stored = work.path() / name;
    test::writeFile(stored, lines);
    const test::CommandResult compared =
        test::runCommand({"/usr/bin/python3", source("tests/integration/e2e/compare_collector_flows.py"),
                          oracleFile.string(), stored.string()});
    EXPECT_EQ(compared.exitStatus, 0) << compared.output << compared.errors;
  }

  // "src dst srcPort dstPort protocol first last" lines: times within `tolerance` of the oracle's.
  void expectOracleTimes(const std::string& lines, const std::string& name, const char* tolerance) {
    const std::filesystem::path stored = work.path() / name;
    test::writeFile(stored, lines);
    const test::CommandResult compared =
        test::runCommand({"/usr/bin/python3", source("tests/integration/e2e/compare_collector_times.py"),
                          oracleFile.string(), stored.string(), tolerance});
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
  // Every packet's millisecond: the first and last of each flow as the capture has them. (Its
  // fractional form %ter drops the tenths of the last time: the dates are read instead, in UTC.)
  setenv("TZ", "UTC", 1);
  const test::CommandResult times = nfcapd.nfdump({"-q", "-N", "-o", "fmt:%sa %da %sp %dp %pr %ts %te"});
  ASSERT_EQ(times.exitStatus, 0) << times.errors;
  expectOracleTimes(times.output, "nfdump.times", "0.001");
  // -o long: the three echo-request flows show their type and code.
  const test::CommandResult icmp = nfcapd.nfdump({"-q", "-o", "long", "proto icmp"});
  std::size_t echoes = 0;
  std::istringstream lines(icmp.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(":8.0 ") != std::string::npos) ++echoes;
  }
  EXPECT_EQ(echoes, 3u) << icmp.output;
  // The options packet leads the cycle, counted in the sequence like every other, and nothing in
  // it is an error to nfcapd.
  EXPECT_NE(nfcapd.report().find("Sequence Errors: 0,"), std::string::npos) << nfcapd.report();
  const std::string log = nfcapd.log();
  EXPECT_EQ(log.find("Process_v9:"), log.rfind("Process_v9:")) << log;  // the new exporter only
}

// Two replays of one capture store the same records with the same values, whatever batches and
// analysers their packets went through; only their order across datagrams may differ.
TEST_F(StandardFieldsTest, IdenticalReplaysStoreIdenticalRecords) {
  std::vector<std::string> stored;
  for (int replay = 0; replay < 2; ++replay) {
    test::NfcapdCollector nfcapd(work.path() / ("nfcapd" + std::to_string(replay)));
    ASSERT_TRUE(nfcapd.ready());
    replayTo(nfcapd.port());
    nfcapd.stop();
    const test::CommandResult flows =
        nfcapd.nfdump({"-q", "-N", "-o", "fmt:%sa %da %sp %dp %pr %tos %flg %pkt %byt %ts %te %in %out"});
    ASSERT_EQ(flows.exitStatus, 0) << flows.errors;
    std::vector<std::string> lines;
    std::istringstream in(flows.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    stored.push_back(joined);
  }
  EXPECT_FALSE(stored[0].empty());
  EXPECT_EQ(stored[0], stored[1]);
}

// One flow of 70 000 packets and more than 4 GiB in one cycle: the standard layout's 8-byte counts
// carry it whole, the specified layout's 4-byte ones in two records whose sums are exact; nfdump
// stores the flow's bytes exactly in both, the IP bytes and the frames' bytes.
TEST_F(StandardFieldsTest, AFlowOfMoreThanFourGibibytesArrivesWithExactCountsInBothLayouts) {
  const std::string large = (work.path() / "large.pcap").string();
  ASSERT_EQ(test::runCommand({"/usr/bin/python3", source("tests/data/make_large_flow_capture.py"), large}).exitStatus,
            0);
  for (const char* fields : {"standard", "specified"}) {
    const bool standard = std::string(fields) == "standard";
    const test::CommandResult oracle = test::runCommand(
        standard ? std::vector<std::string>{"/usr/bin/python3", source("tests/oracle/flow_oracle.py"), large, "0", "ip"}
                 : std::vector<std::string>{"/usr/bin/python3", source("tests/oracle/flow_oracle.py"), large, "0"});
    ASSERT_EQ(oracle.exitStatus, 0) << oracle.errors;
    EXPECT_NE(oracle.output.find(standard ? "bytes 4587450000 " : "bytes 4588430000 "), std::string::npos)
        << oracle.output;
    oracleFile = work.path() / (std::string(fields) + ".oracle");
    test::writeFile(oracleFile, oracle.output);
    test::NfcapdCollector nfcapd(work.path() / (std::string("nfcapd-") + fields));
    ASSERT_TRUE(nfcapd.ready());
    replayTo(nfcapd.port(), fields, large);
    nfcapd.stop();
    const test::CommandResult flows = nfcapd.nfdump(
        {"-q", "-N", "-o", standard ? "fmt:%sa %da %sp %dp %pr %pkt %byt" : "fmt:%sa %da %sp %dp %pr %opkt %obyt"});
    ASSERT_EQ(flows.exitStatus, 0) << flows.errors;
    expectOracleFlows(flows.output, std::string(fields) + ".flows");
    EXPECT_NE(nfcapd.report().find("Sequence Errors: 0,"), std::string::npos) << nfcapd.report();
  }
}

// A collector that starts in the middle of a long paced cycle has no template for what it
// receives, until the refresh sends them again: from there on it stores the records.
TEST_F(StandardFieldsTest, ACollectorStartedMidCycleStoresTheRecordsAfterTheNextRefresh) {
  const std::string many = (work.path() / "many.pcap").string();
  ASSERT_EQ(
      test::runCommand({"/usr/bin/python3", source("tests/data/make_mixed_capture.py"), many, "24000", "12000", "3"})
          .exitStatus,
      0);
  const std::uint16_t port = test::freeUdpPort();
  // About 700 export packets at 250 a second: a cycle of nearly three seconds. Those sent before
  // the collector listens are refused, and the replay says so (exit status 4).
  std::thread replay([&] { replayTo(port, "standard", many, "EXPORT_RATE=250\nTEMPLATE_REFRESH=1\n", 4); });
  std::this_thread::sleep_for(800ms);
  const std::filesystem::path flowDir = work.path() / "late";
  std::filesystem::create_directories(flowDir);
  test::ChildProcess nfcapd(
      {"nfcapd", "-b", "127.0.0.1", "-p", std::to_string(port), "-w", flowDir.string(), "-t", "3600"},
      work.path() / "late.out", work.path() / "late.err");
  replay.join();
  std::this_thread::sleep_for(500ms);
  nfcapd.stop(SIGINT);
  std::string files;
  for (const auto& entry : std::filesystem::directory_iterator(flowDir)) {
    if (entry.path().filename().string().rfind("nfcapd.", 0) == 0) files = entry.path().string();
  }
  ASSERT_FALSE(files.empty()) << test::readFile(work.path() / "late.out");
  const test::CommandResult flows = test::runCommand({"nfdump", "-r", files, "-q", "-N", "-o", "fmt:%sa %da"});
  ASSERT_EQ(flows.exitStatus, 0) << flows.errors;
  // The IPv4 kinds go first, and their template with them: only a refresh brings it to the
  // collector. (The IPv6 template follows before the IPv6 kinds, late in the cycle.) Of about
  // 9 000 IPv4 flows, those of the last second or more of their part of the cycle.
  std::size_t storedV4 = 0;
  std::istringstream lines(flows.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(':') == std::string::npos) ++storedV4;
  }
  EXPECT_GT(storedV4, 1000u) << test::readFile(work.path() / "late.out");
  EXPECT_LT(storedV4, 9000u);
}

// IPv6 other than TCP and UDP (ICMPv6 echoes and neighbour solicitations, ESP) in the standard
// layout's template 264: nfdump stores every flow, and tshark reads the ICMPv6 type and code; the
// specified layout counts those packets and exports none of them.
TEST_F(StandardFieldsTest, NfdumpStoresEveryIpv6FlowOfTheStandardLayout) {
  const std::string other = (work.path() / "other6.pcap").string();
  ASSERT_EQ(test::runCommand({"/usr/bin/python3", source("tests/data/make_other_ipv6_capture.py"), other}).exitStatus,
            0);
  const test::CommandResult oracle =
      test::runCommand({"/usr/bin/python3", source("tests/oracle/flow_oracle.py"), other, "0", "ip"});
  ASSERT_EQ(oracle.exitStatus, 0) << oracle.errors;
  oracleFile = work.path() / "other6.oracle";
  test::writeFile(oracleFile, oracle.output);
  for (const char* fields : {"standard", "specified"}) {
    test::NfcapdCollector nfcapd(work.path() / (std::string("nfcapd-other-") + fields));
    ASSERT_TRUE(nfcapd.ready());
    replayTo(nfcapd.port(), fields, other);
    nfcapd.stop();
    const test::CommandResult flows = nfcapd.nfdump({"-q", "-N", "-o", "fmt:%sa %da %sp %dp %pr %pkt %byt"});
    ASSERT_EQ(flows.exitStatus, 0) << flows.errors;
    if (std::string(fields) == "specified") {
      EXPECT_EQ(flows.output.find("2001:"), std::string::npos) << flows.output;
      continue;
    }
    expectOracleFlows(flows.output, "other6.flows");
    // nfdump 1.7 shows no type and code of ICMPv6 in v9 records (0.0): the 8 flows of protocol 58
    // arrive, whose type and code tshark shows below.
    const test::CommandResult icmp = nfcapd.nfdump({"-q", "-N", "-o", "fmt:%pr", "proto icmp6"});
    EXPECT_EQ(std::count(icmp.output.begin(), icmp.output.end(), '\n'), 8) << icmp.output;
  }
  test::TsharkCollector tshark(work.path());
  ASSERT_TRUE(tshark.ready());
  replayTo(tshark.port(), "standard", other);
  tshark.stop();
  const test::CommandResult types =
      tshark.decode({"-Y", "cflow.icmp_ipv6_type", "-T", "fields", "-E", "aggregator=,", "-e", "cflow.icmp_ipv6_type"});
  std::map<std::string, int> typeCount;
  std::istringstream lines(types.output);
  for (std::string line; std::getline(lines, line, '\n');) {
    std::istringstream values(line);
    for (std::string value; std::getline(values, value, ',');) ++typeCount[value];
  }
  // Echo requests and replies of three hosts, two neighbour solicitations.
  EXPECT_EQ(typeCount["128"], 3) << types.output;
  EXPECT_EQ(typeCount["129"], 3) << types.output;
  EXPECT_EQ(typeCount["135"], 2) << types.output;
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
  // The options: sampling interval 1 of the deterministic algorithm, and the interface record,
  // named after the replayed file.
  const test::CommandResult options = tshark.decode({"-Y", "cflow.sampling_interval", "-T", "fields", "-e",
                                                     "cflow.sampling_interval", "-e", "cflow.sampling_algorithm"});
  EXPECT_EQ(options.output.substr(0, 4), "1\t1\n") << options.output;
  const test::CommandResult names = tshark.decode({"-Y", "cflow.if_name", "-T", "fields", "-e", "cflow.if_name"});
  EXPECT_EQ(names.output.substr(0, 10), "mixed.pcap") << names.output;
  // Every packet's millisecond: the header's time less its uptime, plus a record's.
  setenv("TZ", "UTC", 1);
  const test::CommandResult times =
      tshark.decode({"-Y", "cflow.timestart", "-T", "fields",        "-E", "aggregator=|",    "-e", "cflow.timestamp",
                     "-e", "cflow.sysuptime", "-e", "cflow.srcaddr", "-e", "cflow.srcaddrv6", "-e", "cflow.dstaddr",
                     "-e", "cflow.dstaddrv6", "-e", "cflow.srcport", "-e", "cflow.dstport",   "-e", "cflow.protocol",
                     "-e", "cflow.timestart", "-e", "cflow.timeend"});
  ASSERT_EQ(times.exitStatus, 0) << times.errors;
  expectOracleTimes(tsharkRecordTimes(times.output), "tshark.times", "0.001");
  // ICMP echo requests: type 8, code 0.
  const test::CommandResult icmp =
      tshark.decode({"-Y", "cflow.icmp_type_code_ipv4 == 0x0800", "-T", "fields", "-e", "frame.number"});
  EXPECT_FALSE(icmp.output.empty());
}

// NetFlow v9 in the standard layout, and IPFIX.
TEST_F(StandardFieldsTest, NfacctdCountsEveryFlow) {
  for (const auto& [name, more] : {std::pair<const char*, const char*>{"nfacctd", ""},
                                   std::pair<const char*, const char*>{"nfacctd-ipfix", "EXPORT_FORMAT=ipfix\n"}}) {
    SCOPED_TRACE(name);
    const std::uint16_t port = test::freeUdpPort();
    const std::filesystem::path csv = work.path() / (std::string(name) + ".csv");
    const std::filesystem::path config = work.path() / (std::string(name) + ".conf");
    test::writeFile(config,
                    "daemonize: false\nnfacctd_ip: 127.0.0.1\nnfacctd_port: " + std::to_string(port) +
                        "\nplugins: print\naggregate: src_host, dst_host, src_port, dst_port, proto, timestamp_start, "
                        "timestamp_end\ntimestamps_utc: true\n"
                        "print_output: csv\nprint_num_protos: true\nprint_refresh_time: 1\n"
                        // Without it, a refresh that falls inside the replay's export overwrites
                        // the rows of the one before.
                        "print_output_file_append: true\n"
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
    replayTo(port, "standard", "", more);
    // The print plugin writes its cache once a second, and on its way out.
    std::this_thread::sleep_for(1500ms);
    nfacctd.stop(SIGINT);

    // Columns by the names of the first row: SRC_IP, DST_IP, SRC_PORT, DST_PORT, PROTOCOL,
    // TIMESTAMP_START, TIMESTAMP_END ("2024-03-01 00:00:00.015000"), PACKETS, BYTES.
    std::string lines;
    std::string times;
    std::map<std::string, std::size_t> column;
    std::istringstream rows(test::readFile(csv));
    for (std::string row; std::getline(rows, row);) {
      std::istringstream fields(row);
      std::vector<std::string> parts;
      for (std::string part; std::getline(fields, part, ',');) parts.push_back(part);
      if (column.empty()) {
        for (std::size_t i = 0; i < parts.size(); ++i) column[parts[i]] = i;
        continue;
      }
      if (parts.size() != column.size()) continue;
      const auto at = [&](const char* key) { return parts.at(column.at(key)); };
      const std::string flow =
          at("SRC_IP") + " " + at("DST_IP") + " " + at("SRC_PORT") + " " + at("DST_PORT") + " " + at("PROTOCOL") + " ";
      lines += flow + at("PACKETS") + " " + at("BYTES") + "\n";
      times += flow + at("TIMESTAMP_START") + " " + at("TIMESTAMP_END") + "\n";
    }
    // It keeps whole seconds of the times.
    expectOracleTimes(times, std::string(name) + ".times", "1");
    expectOracleFlows(lines, std::string(name) + ".flows");
  }
}

}  // namespace
}  // namespace qvt

namespace qvt {
namespace {

// EXPORT_FORMAT=ipfix, whatever NETFLOW_FIELDS says (here specified): the same flows as IPFIX
// messages, with the standard fields, at three decoders. nfdump stores every flow of the oracle with its milliseconds
// and finds no sequence error; libfixbuf's ipfixDump reads the message stream without a warning (sequence numbers
// counting data records included) and shows every flow; tshark finds nothing to fault.
class IpfixExportTest : public StandardFieldsTest {};

TEST_F(IpfixExportTest, NfdumpStoresEveryFlowWithItsTimes) {
  test::NfcapdCollector nfcapd(work.path() / "nfcapd");
  ASSERT_TRUE(nfcapd.ready());
  replayTo(nfcapd.port(), "specified", "", "EXPORT_FORMAT=ipfix\n");
  nfcapd.stop();
  const test::CommandResult flows = nfcapd.nfdump({"-q", "-N", "-o", "fmt:%sa %da %sp %dp %pr %pkt %byt"});
  ASSERT_EQ(flows.exitStatus, 0) << flows.errors;
  expectOracleFlows(flows.output, "nfdump.flows");
  setenv("TZ", "UTC", 1);
  const test::CommandResult times = nfcapd.nfdump({"-q", "-N", "-o", "fmt:%sa %da %sp %dp %pr %ts %te"});
  ASSERT_EQ(times.exitStatus, 0) << times.errors;
  expectOracleTimes(times.output, "nfdump.times", "0.001");
  EXPECT_NE(nfcapd.report().find("Sequence Errors: 0,"), std::string::npos) << nfcapd.report();
  EXPECT_NE(nfcapd.log().find("ipfix"), std::string::npos) << nfcapd.log();
}

TEST_F(IpfixExportTest, IpfixDumpReadsEveryMessageAndFlow) {
  if (!test::programAvailable("ipfixDump")) GTEST_SKIP() << "needs ipfixDump (libfixbuf-tools)";
  test::UdpReceiver receiver;
  replayTo(receiver.port(), "specified", "", "EXPORT_FORMAT=ipfix\n");
  std::string stream;
  for (const test::Datagram& message : receiver.receiveAll()) stream.append(message.begin(), message.end());
  const std::filesystem::path file = work.path() / "stream.ipfix";
  test::writeFile(file, stream);
  const test::CommandResult dumped = test::runCommand({"ipfixDump", "--in", file.string()});
  ASSERT_EQ(dumped.exitStatus, 0) << dumped.errors;
  // Nothing it warns of: no message out of sequence, no template missing.
  EXPECT_EQ(dumped.errors, "");

  // The flow records, one line each as the oracle's comparison takes them.
  std::ostringstream lines;
  std::map<std::string, std::string> record;
  const auto flush = [&] {
    if (record.count("protocolIdentifier") != 0) {
      const bool v6 = record.count("sourceIPv6Address") != 0;
      lines << record[v6 ? "sourceIPv6Address" : "sourceIPv4Address"] << " "
            << record[v6 ? "destinationIPv6Address" : "destinationIPv4Address"] << " " << record["sourceTransportPort"]
            << " " << record["destinationTransportPort"] << " " << record["protocolIdentifier"] << " "
            << record["packetDeltaCount"] << " " << record["octetDeltaCount"] << "\n";
    }
    record.clear();
  };
  std::istringstream in(dumped.output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("--- ", 0) == 0) flush();
    const std::size_t colon = line.find(" : ");
    if (colon == std::string::npos || line.rfind("\t(", 0) != 0) continue;
    std::istringstream name(line.substr(0, colon));
    std::string element, word;
    while (name >> word) element = word;
    record[element] = line.substr(colon + 3);
  }
  flush();
  expectOracleFlows(lines.str(), "ipfixdump.flows");
}

TEST_F(IpfixExportTest, TsharkDecodesEveryMessageWithoutFault) {
  test::TsharkCollector tshark(work.path());
  replayTo(tshark.port(), "specified", "", "EXPORT_FORMAT=ipfix\n");
  tshark.stop();
  const test::CommandResult faults = tshark.decode({"-Y", "_ws.malformed || _ws.expert.severity >= 0x00600000", "-T",
                                                    "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
  EXPECT_EQ(faults.exitStatus, 0) << faults.errors;
  EXPECT_EQ(faults.output, "");
  const test::CommandResult versions = tshark.decode({"-Y", "cflow", "-T", "fields", "-e", "cflow.version"});
  std::istringstream in(versions.output);
  std::size_t messages = 0;
  for (std::string line; std::getline(in, line); ++messages) EXPECT_EQ(line, "10");
  EXPECT_GT(messages, 20u);
}

}  // namespace
}  // namespace qvt
