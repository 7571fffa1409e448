// An operator's run: a second run on the same home folder is refused while the first captures,
// SIGHUP and SIGINT end the first in order, as SIGTERM does, and SIGUSR1 shows its counters.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "boundary_run.hpp"

namespace qvt {
namespace {

using namespace test;

class OperatorSignalsTest : public BoundaryRunTest {
 protected:
  void SetUp() override {
    BoundaryRunTest::SetUp();
    if (IsSkipped()) return;
    writeSettings(collector.port());
  }

  UdpReceiver collector;
};

TEST_F(OperatorSignalsTest, SecondRunIsRefusedAndEveryStopSignalEndsTheRunInOrder) {
  std::size_t runs = 0;
  for (const int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    start();
    startTraffic(2);
    ASSERT_TRUE(waitForCount("Packet capture started.", ++runs)) << readFile(errorFile());

    if (signal == SIGHUP) {
      const CommandResult second = runCommand(engineCommand(), 30s);
      EXPECT_EQ(second.exitStatus, 3) << second.errors;
      EXPECT_NE(second.errors.find("is in use by process "), std::string::npos) << second.errors;
      EXPECT_NE(second.errors.find("(qvt-engine)"), std::string::npos) << second.errors;
    }
    const std::size_t lastFlows = countOf("Stop packet capture is set to true, stopping sender thread.");
    EXPECT_EQ(engine->stop(signal, 30000ms), 0) << readFile(errorFile());
    stopTraffic();
    EXPECT_EQ(countOf("Stop packet capture is set to true, stopping sender thread."), lastFlows + 1);
    engine.reset();
  }
  // Every refused start left its one record; the runs themselves logged no error.
  std::size_t refusals = 0;
  for (const LogRecord& r : records()) {
    if (r.level == "ERROR" && r.message.rfind("The home folder is in use by process ", 0) == 0) {
      ++refusals;
    } else {
      EXPECT_TRUE(r.level != "ERROR" && r.level != "EXCEPTION") << r.message;
    }
  }
  EXPECT_EQ(refusals, 1u);
}

// SIGUSR1: one line of counters on standard error, each time, and the run goes on to its stop.
TEST_F(OperatorSignalsTest, SigusrOnePrintsOneLineOfCountersAndTheRunGoesOn) {
  start();
  startTraffic(2);
  ASSERT_TRUE(waitForCount(kCycleEnd, 2)) << readFile(errorFile());
  const std::string lead = "qvt-engine: packets captured ";
  auto lines = [&] {
    std::vector<std::string> found;
    for (const std::string& line : readLines(errorFile())) {
      if (line.rfind(lead, 0) == 0) found.push_back(line);
    }
    return found;
  };
  for (std::size_t times = 1; times <= 2; ++times) {
    engine->signal(SIGUSR1);
    EXPECT_TRUE(waitUntil([&] { return lines().size() >= times; }, 10s)) << readFile(errorFile());
  }
  ASSERT_TRUE(engine->running());
  const std::size_t cycles = countOf(kCycleEnd);
  EXPECT_TRUE(waitForCount(kCycleEnd, cycles + 1));
  EXPECT_EQ(stop(), 0) << readFile(errorFile());
  stopTraffic();

  const std::vector<std::string> said = lines();
  ASSERT_EQ(said.size(), 2u);
  std::uint64_t captured = 0, ip = 0, lost = 0, flows = 0, sent = 0, failed = 0, cycleCount = 0, held = 0;
  EXPECT_EQ(std::sscanf(said[1].c_str(),
                        "qvt-engine: packets captured %lu, IP packets %lu, packets lost %lu, flows exported %lu, "
                        "datagrams sent %lu, datagrams failed %lu, cycles %lu, flows held %lu",
                        &captured, &ip, &lost, &flows, &sent, &failed, &cycleCount, &held),
            8)
      << said[1];
  EXPECT_GE(cycleCount, 2u);
  EXPECT_GE(sent, 2u * cycleCount);  // two templates a cycle at least
  EXPECT_EQ(failed, 0u);
}

}  // namespace
}  // namespace qvt
