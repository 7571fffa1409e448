// A replay in-process: the whole pipeline fed from a crafted capture file, exporting to a local
// receiver, on the packets' own time.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "replay_test_support.hpp"
#include "support/log_records.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Packets = std::map<int, std::uint32_t>;

class ReplayEngineTest : public ::testing::Test {
 protected:
  std::vector<ExportCycle> exportedCycles() { return cyclesOf(receiver.receiveAll(300ms)); }

  UdpReceiver receiver;
  ReplayHome run{receiver.port()};
};

// Flow i has five packets in second i, for seconds 0 to 11.
std::vector<PcapFrame> oneFlowPerSecond() {
  std::vector<PcapFrame> frames;
  for (std::uint16_t second = 0; second < 12; ++second) {
    for (std::int32_t k = 0; k < 5; ++k) frames.push_back(flowPacket(second, second, 100000 + 150000 * k));
  }
  return frames;
}

// A batch ends with the first packet of the next second; the cycle that this packet brings
// about exports every batch closed up to it, whichever analyser finished which batch first.
TEST_F(ReplayEngineTest, EachCycleExportsTheBatchesClosedBeforeIt) {
  const Engine::ReplayReport report =
      run.replay(oneFlowPerSecond(), "FLOW_HOLDING_DURATION=3\nCAPTURE_PERIOD=1\nANALYSER_THREADS_COUNT=4");
  EXPECT_EQ(report.outcome, ReplayOutcome::ReadToEnd);
  EXPECT_EQ(report.packetsRead, 60u);

  const std::vector<ExportCycle> cycles = exportedCycles();
  ASSERT_EQ(cycles.size(), 4u);
  const std::vector<std::pair<std::int64_t, Packets>> expected = {
      {3, {{0, 5}, {1, 5}, {2, 5}, {3, 1}}},
      {6, {{3, 4}, {4, 5}, {5, 5}, {6, 1}}},
      {9, {{6, 4}, {7, 5}, {8, 5}, {9, 1}}},
      {11, {{9, 4}, {10, 5}, {11, 5}}},  // the last cycle of the orderly stop, at the last packet
  };
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    EXPECT_EQ(cycles[i].unixSecs, kCaptureStart + expected[i].first) << i;
    EXPECT_EQ(cycles[i].packets, expected[i].second) << i;
  }
  EXPECT_EQ(run.packetsInStatisticsFiles(), 60u);
  EXPECT_TRUE(run.messagesWith("Batch ring full").empty());
}

// 3 000 flows over 30 s, one packet each, within one holding interval, against a budget of 150:
// the sender exports early again and again, and the replay holds back for it, so that no flow
// finds the tables full and every one reaches the collector once.
TEST_F(ReplayEngineTest, FlowBudgetExportsEarlyAndLosesNoFlowOfAReplay) {
  std::vector<PcapFrame> frames;
  for (std::uint16_t flow = 0; flow < 3000; ++flow) frames.push_back(flowPacket(flow, flow / 100, flow % 100 * 1000));
  const Engine::ReplayReport report =
      run.replay(frames, "FLOW_HOLDING_DURATION=60\nANALYSER_THREADS_COUNT=4\nMAX_FLOWS=150");
  EXPECT_EQ(report.outcome, ReplayOutcome::ReadToEnd);

  const std::vector<ExportCycle> cycles = exportedCycles();
  EXPECT_GT(cycles.size(), 5u);
  Packets total;
  for (const ExportCycle& cycle : cycles) {
    for (const auto& [flow, packets] : cycle.packets) total[flow] += packets;
  }
  EXPECT_EQ(total.size(), 3000u);
  EXPECT_TRUE(std::all_of(total.begin(), total.end(), [](const auto& flow) { return flow.second == 1; }));
  const std::vector<std::string> warnings = run.messagesWith("Flow budget reached, exporting early. Flows held : ");
  EXPECT_EQ(warnings.size(), cycles.size() - 1);  // all but the last cycle of the stop came early
  EXPECT_EQ(run.packetsInStatisticsFiles(), 3000u);
  EXPECT_TRUE(run.messagesWith("flowDrop-> 0").size() == cycles.size());
}

// The capture's own dates reach the collector: the header's UNIX Secs is packet time, and
// sysUpTime and the switched times count from one second before the first packet's second.
TEST_F(ReplayEngineTest, HeaderAndSwitchedTimesComeFromPacketTime) {
  run.replay(oneFlowPerSecond(), "FLOW_HOLDING_DURATION=3");
  const std::uint32_t base = kCaptureStart - 1;
  for (const ExportCycle& cycle : exportedCycles()) {
    EXPECT_EQ(cycle.sysUpTime, (cycle.unixSecs - base) * 1000u);
    for (const ExportedRecord& record : cycle.records) {
      const int flow = record.srcPort - 1000;
      // Flow i was seen within second i; its last packet of a cycle may be that of the next.
      EXPECT_EQ(record.firstSwitched, static_cast<std::uint32_t>(flow + 1) * 1000u) << flow;
      EXPECT_GE(record.lastSwitched, record.firstSwitched);
      EXPECT_LE(record.lastSwitched, cycle.sysUpTime);
    }
  }
  // The capture statistics report the packets read, none dropped.
  std::uint64_t received = 0;
  for (const std::string& message : run.messagesWith("packetsReceived-> ")) {
    EXPECT_NE(message.find(" packetsDropped-> 0"), std::string::npos) << message;
    received += std::stoull(message.substr(std::string("packetsReceived-> ").size()));
  }
  EXPECT_EQ(received, 60u);
}

// Packet time jumps three years ahead: one cycle at the jump for what was gathered, then the
// next interval counts from the new time.
// A capture whose time jumps: flow 0 in seconds 0 and 1, flow 1 in second 2, then flow 2 twice
// after the jump. Every cycle's records lie between the run's first second and the header's
// sysUpTime, no further back than the holding interval and one capture period, whatever the jump.
struct JumpCase {
  const char* name;
  std::int64_t jump;                                     // where flow 2 lies, in seconds after the start
  std::vector<std::pair<std::int64_t, Packets>> cycles;  // UNIX Secs after the start, packets of each flow
  std::uint32_t lastSysUpTime;                           // of the last cycle
};

class ReplayJumpTest : public ReplayEngineTest, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(ReplayJumpTest, FlowsOnEitherSideOfAJumpCarryTheirOwnTimes) {
  const JumpCase& c = GetParam();
  const std::vector<PcapFrame> frames = {flowPacket(0, 0), flowPacket(0, 1), flowPacket(1, 2), flowPacket(2, c.jump),
                                         flowPacket(2, c.jump + 1)};
  run.replay(frames, "FLOW_HOLDING_DURATION=2");
  const std::vector<ExportCycle> cycles = exportedCycles();
  ASSERT_EQ(cycles.size(), c.cycles.size());
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    EXPECT_EQ(cycles[i].unixSecs, static_cast<std::uint32_t>(kCaptureStart + c.cycles[i].first)) << i;
    EXPECT_EQ(cycles[i].packets, c.cycles[i].second) << i;
    for (const ExportedRecord& record : cycles[i].records) {
      EXPECT_GE(record.firstSwitched, 1000u);
      EXPECT_LE(record.firstSwitched, record.lastSwitched);
      EXPECT_LE(record.lastSwitched, cycles[i].sysUpTime);
      EXPECT_LE(cycles[i].sysUpTime - record.firstSwitched, 3000u) << i;  // holding interval + capture period
    }
  }
  EXPECT_EQ(cycles.back().sysUpTime, c.lastSysUpTime);
}

constexpr std::int64_t kDay = 86400;

INSTANTIATE_TEST_SUITE_P(
    PacketTime, ReplayJumpTest,
    ::testing::Values(
        // The cycle before a jump carries the time its interval ended; the flows after the jump go
        // to the next cycle, in the same time base after a short jump.
        JumpCase{"FiveHoursAhead",
                 5 * 3600,
                 {{2, {{0, 2}}}, {4, {{1, 1}}}, {5 * 3600 + 1, {{2, 2}}}},
                 (5 * 3600 + 2) * 1000u},
        // After a long jump the flows take a new time base, as from an exporter that restarted.
        JumpCase{"SixtyDaysAhead", 60 * kDay, {{2, {{0, 2}}}, {4, {{1, 1}}}, {60 * kDay + 1, {{2, 2}}}}, 2000u},
        JumpCase{
            "ThreeYearsAhead", 3 * 365 * kDay, {{2, {{0, 2}}}, {4, {{1, 1}}}, {3 * 365 * kDay + 1, {{2, 2}}}}, 2000u},
        // Packets older than the first show the run's first second.
        JumpCase{"AnHourBack", -3600, {{2, {{0, 2}}}, {2, {{1, 1}, {2, 2}}}}, 3000u}),
    [](const ::testing::TestParamInfo<JumpCase>& param) { return std::string(param.param.name); });

// A thousand batches of three packets (three packets a second), far more than the ring holds, and one
// analyser: the producer waits for it instead of letting the ring overwrite a batch.
TEST_F(ReplayEngineTest, FastReplayWaitsForTheAnalysersInsteadOfLosingBatches) {
  std::vector<PcapFrame> frames;
  for (std::int32_t i = 0; i < 3000; ++i) frames.push_back(flowPacket(static_cast<std::uint16_t>(i % 50), i / 3));
  const Engine::ReplayReport report = run.replay(frames, "ANALYSER_THREADS_COUNT=1");
  EXPECT_EQ(report.outcome, ReplayOutcome::ReadToEnd);
  std::uint32_t exported = 0;
  for (const ExportCycle& cycle : exportedCycles()) {
    for (const auto& [flow, packets] : cycle.packets) exported += packets;
  }
  EXPECT_EQ(exported, 3000u);
  EXPECT_EQ(run.packetsInStatisticsFiles(), 3000u);
  EXPECT_TRUE(run.messagesWith("Batch ring full").empty());
}

// A file that the library cannot read to its end: what was read before is exported, and the
// report says why the rest was not.
struct DamageCase {
  const char* name;
  // Changes the bytes of a good capture of 10 packets of 64 bytes of frame each.
  void (*damage)(std::string& bytes);
  ReplayOutcome outcome;
  std::uint64_t packetsRead;
  const char* errorPart;
};

constexpr std::size_t kFileHeader = 24;
constexpr std::size_t kRecord = 16 + 64;

const DamageCase kDamageCases[] = {
    {"CutInsideARecordsBytes", [](std::string& b) { b.resize(kFileHeader + 9 * kRecord + 16 + 20); },
     ReplayOutcome::CutShort, 9, "truncated"},
    {"CutInsideARecordHeader", [](std::string& b) { b.resize(kFileHeader + 6 * kRecord + 7); }, ReplayOutcome::CutShort,
     6, "truncated"},
    // A record that claims far more bytes than any capture holds.
    {"ImpossibleRecordLength",
     [](std::string& b) {
       const std::size_t at = kFileHeader + 4 * kRecord + 8;
       for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(0x7f);
     },
     ReplayOutcome::CutShort, 4, ""},
    {"NotACaptureFile", [](std::string& b) { b.replace(0, 4, "ABCD"); }, ReplayOutcome::Unreadable, 0, ""},
    {"CutInsideTheFileHeader", [](std::string& b) { b.resize(10); }, ReplayOutcome::Unreadable, 0, ""},
};

class DamagedCapture : public ReplayEngineTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedCapture, ExportsWhatWasReadAndSaysWhyTheRestWasNot) {
  const DamageCase& c = GetParam();
  std::vector<PcapFrame> frames;
  for (std::uint16_t i = 0; i < 10; ++i) frames.push_back(flowPacket(i, i / 3));
  ASSERT_EQ(frames[0].bytes.size(), kRecord - 16);
  writePcap(run.captureFile(), frames);
  std::string bytes = readFile(run.captureFile());
  c.damage(bytes);
  writeFile(run.captureFile(), bytes);

  const Engine::ReplayReport report = run.replayFile(run.captureFile(), "FLOW_HOLDING_DURATION=60");
  EXPECT_EQ(report.outcome, c.outcome);
  EXPECT_EQ(report.packetsRead, c.packetsRead);
  EXPECT_FALSE(report.errorText.empty());
  EXPECT_NE(report.errorText.find(c.errorPart), std::string::npos) << report.errorText;

  Packets exported;
  for (const ExportCycle& cycle : exportedCycles()) {
    for (const auto& [flow, packets] : cycle.packets) exported[flow] += packets;
  }
  Packets expected;
  for (std::uint64_t i = 0; i < c.packetsRead; ++i) expected[static_cast<int>(i)] = 1;
  const std::vector<LogRecord>& records = run.records();
  EXPECT_EQ(exported, expected) << ::testing::PrintToString(levelAndMessage(records));
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& r) { return r.level == "ERROR"; }));
  EXPECT_FALSE(run.messagesWith("Stop packet capture is set to true, stopping sender thread.").empty());
}

INSTANTIATE_TEST_SUITE_P(Replay, DamagedCapture, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& param) {
                           return std::string(param.param.name);
                         });

// A capture of no packet at all is read to its end, and nothing is exported: no cycle, no
// template, no statistics file.
TEST_F(ReplayEngineTest, EmptyCaptureEndsWithoutACycle) {
  const Engine::ReplayReport report = run.replay({}, "FLOW_HOLDING_DURATION=1");
  EXPECT_EQ(report.outcome, ReplayOutcome::ReadToEnd);
  EXPECT_EQ(report.packetsRead, 0u);
  EXPECT_TRUE(exportedCycles().empty());
  EXPECT_FALSE(std::filesystem::exists(run.home.path() / "QVT/FlowTemp/temp_1.txt"));
  EXPECT_EQ(run.messagesWith("Stop packet capture is set to true, stopping sender thread.").size(), 1u);
}

TEST_F(ReplayEngineTest, MissingFileEndsTheRunInOrder) {
  const Engine::ReplayReport report =
      run.replayFile((run.home.path() / "no-such.pcap").string(), "FLOW_HOLDING_DURATION=60");
  EXPECT_EQ(report.outcome, ReplayOutcome::Unreadable);
  EXPECT_NE(report.errorText.find("No such file"), std::string::npos) << report.errorText;
  EXPECT_EQ(run.messagesWith("Unable to read the capture file : ").size(), 1u);
}

// The skip list of the settings applies to a file as to an interface.
TEST_F(ReplayEngineTest, SkipProtocolsKeepTheirPacketsOutOfTheReplay) {
  const std::vector<PcapFrame> frames = {flowPacket(1, 0), flowPacket(2, 0, 5, 6), flowPacket(3, 1),
                                         flowPacket(4, 1, 5, 6)};
  const Engine::ReplayReport report = run.replay(frames, "SKIP_PROTOCOLS=17");
  EXPECT_EQ(report.packetsRead, 2u);
  Packets exported;
  for (const ExportCycle& cycle : exportedCycles()) exported.insert(cycle.packets.begin(), cycle.packets.end());
  EXPECT_EQ(exported, (Packets{{2, 1}, {4, 1}}));
}

// A stop while the file is being read ends the run in order: every packet read is exported.
TEST_F(ReplayEngineTest, StopDuringAReplayExportsEveryPacketRead) {
  std::vector<PcapFrame> frames;
  for (std::int32_t i = 0; i < 20000; ++i) {
    frames.push_back(flowPacket(static_cast<std::uint16_t>(i % 100), i / 1000, i % 1000));
  }
  writePcap(run.captureFile(), frames);
  writeFile(run.home.path() / "conf/sensor/Conf.properties",
            "ANALYSER_THREADS_COUNT=1\nFLOW_HOLDING_DURATION=5\nKRT_IP=127.0.0.1\nLISTENER_PORT=" +
                std::to_string(receiver.port()) + "\n");
  Engine engine;
  Engine::ReplayReport report;
  std::thread replay([&] { report = engine.replay(run.home.home() + "0", run.captureFile()); });
  const std::filesystem::path log = run.home.path() / "logs/QVTLog.log";
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    const std::vector<LogRecord> records = parseLog(log);
    if (std::any_of(records.begin(), records.end(),
                    [](const LogRecord& r) { return r.message == "Packet capture started."; }))
      break;
    std::this_thread::sleep_for(1ms);
  }
  engine.stop();
  replay.join();
  EXPECT_TRUE(report.outcome == ReplayOutcome::Stopped || report.outcome == ReplayOutcome::ReadToEnd);
  std::uint64_t exported = 0;
  for (const ExportCycle& cycle : exportedCycles()) {
    for (const auto& [flow, packets] : cycle.packets) exported += packets;
  }
  EXPECT_EQ(exported, report.packetsRead);
  EXPECT_GT(report.packetsRead, 0u);
}

}  // namespace
}  // namespace qvt

namespace qvt {
namespace {

// How a run ended: the engine's answer and the last "The run ends: " record of the log.
struct EndCase {
  const char* name;
  int linkType;  // of the capture file; -1: no file at all
  RunEndKind kind;
  const char* level;  // of the record
  const char* reasonStart;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

const EndCase kEndCases[] = {
    {"ReadToItsEnd", DLT_EN10MB, RunEndKind::EndOfPackets, "INFO", "the capture file was read to its end."},
    {"MissingFile", -1, RunEndKind::Failed, "ERROR", "the capture file cannot be replayed : "},
    {"LinuxCookedCapture", DLT_LINUX_SLL, RunEndKind::Failed, "ERROR",
     "the capture file cannot be replayed : its link type is not Ethernet : LINUX_SLL"},
};

class ReplayEndTest : public ::testing::TestWithParam<EndCase> {
 protected:
  UdpReceiver receiver;
  ReplayHome run{receiver.port()};
};

TEST_P(ReplayEndTest, TheLastRecordSaysWhyTheRunEnded) {
  const EndCase& c = GetParam();
  std::string file = (run.home.path() / "none.pcap").string();
  if (c.linkType >= 0) {
    file = run.captureFile();
    writePcap(file, {flowPacket(1, 0), flowPacket(2, 1)}, c.linkType);
  }
  const Engine::ReplayReport report = run.replayFile(file, "FLOW_HOLDING_DURATION=60");
  EXPECT_EQ(run.lastEnd().kind, c.kind);
  EXPECT_EQ(run.lastEnd().reason.rfind(c.reasonStart, 0), 0u) << run.lastEnd().reason;
  ASSERT_FALSE(run.records().empty());
  const LogRecord& last = run.records().back();
  EXPECT_EQ(last.level, c.level);
  EXPECT_EQ(last.category, "MAIN");
  EXPECT_EQ(last.message, "The run ends: " + run.lastEnd().reason);
  // Only the last record says so, after the sender's stop record, which every run ends with.
  EXPECT_EQ(run.messagesWith("The run ends: ").size(), 1u);
  EXPECT_EQ(run.messagesWith("Stop packet capture is set to true, stopping sender thread.").size(), 1u);
  ASSERT_GE(run.records().size(), 2u);
  EXPECT_EQ(run.records()[run.records().size() - 2].message,
            "Stop packet capture is set to true, stopping sender thread.");
  // A replay that read a packet exports in its last cycle; one that read none sends nothing and
  // writes no statistics file.
  const bool readPackets = c.kind == RunEndKind::EndOfPackets;
  EXPECT_EQ(run.messagesWith("Grouped hashmaps and sent flows.").size(), readPackets ? 1u : 0u);
  EXPECT_EQ(receiver.receiveAll().empty(), !readPackets);
  EXPECT_EQ(std::filesystem::exists(run.home.path() / "QVT/FlowTemp/temp_1.txt"), readPackets);
  if (c.linkType == DLT_LINUX_SLL) {
    EXPECT_EQ(report.outcome, ReplayOutcome::Unreadable);
    EXPECT_EQ(
        run.messagesWith("The capture's link type is not Ethernet, its packets cannot be analysed : LINUX_SLL").size(),
        1u);
    EXPECT_EQ(report.packetsRead, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Replay, ReplayEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The capture statistics of a run count from its own start, not from the last run's totals.
TEST(ReplayRunsTest, SecondRunCountsCaptureStatisticsFromItsOwnStart) {
  UdpReceiver receiver;
  ReplayHome run{receiver.port()};
  Engine engine;
  std::vector<PcapFrame> many;
  for (std::uint16_t i = 0; i < 20; ++i) many.push_back(flowPacket(i, 0));
  writePcap(run.captureFile(), many);
  run.replayFileOn(engine, run.captureFile(), "FLOW_HOLDING_DURATION=60");
  EXPECT_EQ(run.messagesWith("packetsReceived-> "),
            std::vector<std::string>{"packetsReceived-> 20 packetsDropped-> 0"});

  const std::string fewer = (run.home.path() / "fewer.pcap").string();
  writePcap(fewer, {flowPacket(1, 0), flowPacket(2, 0), flowPacket(3, 0), flowPacket(4, 0), flowPacket(5, 0)});
  run.replayFileOn(engine, fewer, "FLOW_HOLDING_DURATION=60");
  const std::vector<std::string> both = run.messagesWith("packetsReceived-> ");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1], "packetsReceived-> 5 packetsDropped-> 0");
}

}  // namespace
}  // namespace qvt

namespace qvt {
namespace {

// From here on the kernel refuses this process every IPv4 socket, as it does a process that has
// no descriptor left; nothing else changes.
bool refuseIpv4Sockets() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The library never ends its host: no exporter socket ends the run in order, and start returns.
TEST(ReplayRunsTest, ExporterSocketThatCannotBeCreatedEndsTheRunInOrder) {
  GTEST_FLAG_SET(death_test_style, "fast");
  UdpReceiver receiver;
  ReplayHome run{receiver.port()};
  writePcap(run.captureFile(), {flowPacket(1, 0), flowPacket(2, 1)});
  auto withoutSockets = [&] {
    if (!refuseIpv4Sockets()) std::_Exit(2);
    int status = 1;
    {
      Engine engine;
      run.replayFileOn(engine, run.captureFile(), "FLOW_HOLDING_DURATION=60");
      const RunEnd end = engine.lastRunEnd();
      if (end.kind == RunEndKind::Failed && end.reason == "the exporter socket cannot be created.") status = 0;
    }
    std::_Exit(status);
  };
  EXPECT_EXIT(withoutSockets(), ::testing::ExitedWithCode(0), "");

  const std::vector<LogRecord> records = parseLog(run.home.path() / "logs/QVTLog.log");
  std::vector<std::string> seen;
  for (const LogRecord& r : records) {
    if (r.message == "Unable to create socket." ||
        r.message == "Stop packet capture is set to true, stopping sender thread." ||
        r.message.rfind("The run ends: ", 0) == 0)
      seen.push_back(r.level + " " + r.category + " " + r.message);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ERROR MAIN Unable to create socket.",
                                            "INFO SENDER Stop packet capture is set to true, stopping sender thread.",
                                            "ERROR MAIN The run ends: the exporter socket cannot be created."}));
}

}  // namespace
}  // namespace qvt
