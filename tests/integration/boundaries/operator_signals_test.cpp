// An operator's run: a second run on the same home folder is refused while the first captures,
// and SIGHUP and SIGINT end the first in order, as SIGTERM does.
#include <gtest/gtest.h>

#include <csignal>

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
    const std::size_t lastFlows = countOf("Stop requested, last flows sent, stopping sender thread.");
    EXPECT_EQ(engine->stop(signal, 30000ms), 0) << readFile(errorFile());
    stopTraffic();
    EXPECT_EQ(countOf("Stop requested, last flows sent, stopping sender thread."), lastFlows + 1);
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

}  // namespace
}  // namespace qvt
