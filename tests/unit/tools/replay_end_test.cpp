// The end of a replay on the command line: a replay that read its whole file but lost packets or
// exports ends with status 4 and says how many, never with 0.
#include "tools/replay_end.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tools/exit_status.hpp"

namespace qvt::tools {
namespace {

std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[512];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

struct EndCase {
  const char* name;
  ReplayOutcome outcome;
  std::uint64_t datagramsFailed;
  std::uint64_t packetsLost;
  int status;
  const char* endLineTail;  // how the one line on standard output ends
  const char* saidOnError;  // a part of what standard error says; "" for nothing at all
};

class ReplayEnd : public testing::TestWithParam<EndCase> {};

TEST_P(ReplayEnd, StatusEndLineAndReasonFollowWhatWasLost) {
  const EndCase& c = GetParam();
  Engine::ReplayReport result;
  result.outcome = c.outcome;
  result.packetsRead = 1000;
  result.exported.flowsExported += 40;
  result.exported.datagramsSent += 2;
  result.exported.datagramsFailed += c.datagramsFailed;
  result.exported.cycles += 1;
  result.packetsLost = c.packetsLost;
  result.errorText = "truncated dump file";

  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(reportReplayEnd(result, "flood.pcap", false, out, err), c.status);
  const std::string line = contents(out);
  const std::string said = contents(err);
  std::fclose(out);
  std::fclose(err);

  EXPECT_EQ(line.rfind("qvt-engine: flood.pcap: 1000 packets read, 40 flows exported, 2 export datagrams sent, ", 0),
            0u)
      << line;
  EXPECT_TRUE(line.ends_with(c.endLineTail)) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  if (*c.saidOnError == '\0') {
    EXPECT_EQ(said, "");
  } else {
    EXPECT_NE(said.find(c.saidOnError), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReplayEnd,
    testing::Values(
        EndCase{"Whole", ReplayOutcome::ReadToEnd, 0, 0, kDone, "0 failed, 1 cycles, 0 packets lost\n", ""},
        EndCase{"PacketsLost", ReplayOutcome::ReadToEnd, 0, 30, kExportsFailed, "0 failed, 1 cycles, 30 packets lost\n",
                "30 packets of flood.pcap were read and not exported"},
        EndCase{"ExportsFailed", ReplayOutcome::ReadToEnd, 3, 0, kExportsFailed, "3 failed, 1 cycles, 0 packets lost\n",
                "3 export datagrams of the replay of flood.pcap were not sent"},
        EndCase{"BothLost", ReplayOutcome::ReadToEnd, 3, 30, kExportsFailed, "3 failed, 1 cycles, 30 packets lost\n",
                "30 packets of flood.pcap were read and not exported"},
        // A file not read to its end is the stronger reason; the end line still counts the losses.
        EndCase{"CutShortWithLosses", ReplayOutcome::CutShort, 0, 30, kCannotCapture,
                "0 failed, 1 cycles, 30 packets lost\n", "could not be read to its end (truncated dump file)"},
        EndCase{"Stopped", ReplayOutcome::Stopped, 0, 0, kCannotCapture, "0 packets lost\n", "stopped before the end"},
        EndCase{"NotRun", ReplayOutcome::NotRun, 0, 0, kCannotCapture, "0 packets lost\n", "did not run"}),
    [](const testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvt::tools
