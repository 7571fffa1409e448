// The capture interface goes away while the run captures: the capture ends with an ERROR record,
// the run goes on exporting empty cycles, every packet captured before reaches the collector,
// and SIGTERM still ends the run in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "boundary_run.hpp"

namespace qvt {
namespace {

using namespace test;

constexpr const char* kCaptureEnded = "Packet capture ended with error : The interface disappeared";

class VanishingInterfaceTest : public BoundaryRunTest {
 protected:
  void SetUp() override {
    BoundaryRunTest::SetUp();
    if (IsSkipped()) return;
    if (!programAvailable("nfcapd") || !programAvailable("nfdump")) GTEST_SKIP() << "needs nfcapd and nfdump";
    nfcapd.emplace(work.path() / "collector");
    ASSERT_TRUE(nfcapd->ready());
    writeSettings(nfcapd->port());
  }

  // The packets of the flows from the test's frames (source ports 41000 on) that nfcapd stored.
  std::uint64_t packetsAtTheCollector() {
    nfcapd->stop();
    const CommandResult flows = nfcapd->nfdump({"-q", "-N", "-o", "fmt:%sp %opkt"});
    EXPECT_EQ(flows.exitStatus, 0) << flows.errors;
    std::istringstream lines(flows.output);
    std::uint64_t packets = 0;
    for (unsigned port = 0, count = 0; lines >> port >> count;) packets += port >= 41000 ? count : 0;
    return packets;
  }

  std::optional<NfcapdCollector> nfcapd;
};

TEST_F(VanishingInterfaceTest, CaptureEndsWithAnErrorAndTheRunExportsOnUntilStopped) {
  start();
  startTraffic(3);
  ASSERT_TRUE(waitUntilAnalysed(40));
  stopTraffic();
  veth.reset();  // the pair and its namespace

  ASSERT_TRUE(waitForCount(kCaptureEnded, 1)) << readFile(errorFile());
  const std::size_t cyclesAtTheEnd = countOf(kCycleEnd);
  ASSERT_TRUE(waitForCount(kCycleEnd, cyclesAtTheEnd + 4));
  EXPECT_EQ(stop(), 0) << readFile(errorFile());

  const std::vector<LogRecord> all = records();
  const auto ended =
      std::find_if(all.begin(), all.end(), [](const LogRecord& r) { return r.message == kCaptureEnded; });
  ASSERT_NE(ended, all.end());
  EXPECT_EQ(ended->level, "ERROR");
  EXPECT_EQ(ended->category, "PRODUCER");
  EXPECT_EQ(ended->function, "capturePkt");
  // After it the cycles go on: the first two may still take batches closed before the end (the
  // producer closes its open batch on its way out), the later ones count no packet.
  std::size_t cyclesAfter = 0;
  std::size_t emptyCycles = 0;
  std::vector<std::string> errors;
  for (auto r = ended + 1; r != all.end(); ++r) {
    if (r->message.rfind("Current stats : ", 0) == 0) {
      ++cyclesAfter;
      if (r->message.find(" totc-> 0 ipc-> 0 ") != std::string::npos) ++emptyCycles;
    }
    if (r->level == "ERROR" || r->level == "EXCEPTION") errors.push_back(r->message);
  }
  EXPECT_GE(cyclesAfter, 4u);
  EXPECT_GE(emptyCycles + 2, cyclesAfter);
  EXPECT_GE(emptyCycles, 2u);
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(countOf("Stop packet capture is set to true, stopping sender thread."), 1u);
  EXPECT_EQ(countOf(kCaptureEnded), 1u);

  // The statistics files go on in rotation, one per cycle.
  const std::size_t cycles = countOf(kCycleEnd);
  for (std::size_t index = 1; index <= std::min<std::size_t>(cycles, 20); ++index) {
    EXPECT_TRUE(std::filesystem::exists(statsFolder() / ("temp_" + std::to_string(index) + ".txt"))) << index;
  }
  // Everything the run captured reached the collector, the batch open at the end included.
  EXPECT_EQ(packetsAtTheCollector(), packetsAnalysed()) << framesSent() << " frames sent";
}

}  // namespace
}  // namespace qvt
