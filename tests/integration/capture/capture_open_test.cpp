/*
 * Opens captures through initPacketCapture and checks what it leaves behind: its PRODUCER log
 * records, the stop flag, the capture handle and the first batch. The cases are a name that no
 * interface has, an interface with no traffic, one that gets frames during the trial read, and one
 * with a skip filter. The fixture's tests use the host end of a veth pair and read the records in
 * order: expectBufferRecords consumes the opening ones and moves an index on, and the test
 * compares the rest from there.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "capture/buffer_ladder.hpp"
#include "capture/capture_init.hpp"
#include "live_capture_support.hpp"
#include "support/veth_namespace.hpp"

namespace qvt {
namespace {

class CaptureOpen : public test::VethTest {
 protected:
  // A trial read of one second, not five: these tests wait for its end.
  CaptureOpen() { run.clock.setCaptureWaits(CaptureWaits{std::chrono::milliseconds(1000)}); }

  // Runs the open and its trial read on the calling thread, so a test that needs traffic must
  // start its sender thread first and join it afterwards.
  void initOn(const std::string& deviceName) {
    run.settings.nicName = deviceName;
    initPacketCapture(run, capture, deviceName, state);
  }

  // The buffer records for the size the kernel took: a warning for each larger size it refused.
  static void expectBufferRecords(const std::vector<test::LogRecord>& records, std::size_t& next) {
    // The number of refusals is also the index of the size that was taken: after two warnings the
    // record must name kCaptureBufferSizes[2].
    std::size_t refused = 0;
    while (next < records.size() && records[next].message.rfind("Error setting buffer size: ", 0) == 0) {
      EXPECT_EQ(records[next].level, "WARNING");
      ++refused;
      ++next;
    }
    // Keeps the index into kCaptureBufferSizes in range. A failed ASSERT leaves only this helper,
    // so the calling test still goes on with its own checks.
    ASSERT_LT(refused, kCaptureBufferSizes.size()) << "no buffer size was taken";
    ASSERT_LT(next + 1, records.size());
    EXPECT_EQ(records[next].message,
              "Buffer size is set to : " + std::to_string(kCaptureBufferSizes[refused]) + " bytes.");
    EXPECT_EQ(records[next + 1].message, "Buffer set successfully.");
    EXPECT_EQ(records[next].level, "INFO");
    next += 2;
  }

  // The order of these members matters: run is built from the logger, and state from the logger,
  // run's clock and capture's queue.
  test::LogCapture log;
  RunContext run{*log.logger};
  CaptureStage capture;
  ProducerState<RunClock> state{*log.logger, run.clock, capture.queue, 60};
};

// Needs no namespace, but does need the rights to open a capture.
TEST(CaptureOpenUnknown, UnknownInterfaceGivesExactlyOneInfoRecordAndStops) {
  test::LogCapture log;
  RunContext run{*log.logger};
  CaptureStage capture;
  ProducerState<RunClock> state{*log.logger, run.clock, capture.queue, 1};
  initPacketCapture(run, capture, "qvtnosuch0", state);

  EXPECT_TRUE(run.shutdown.stopPacketCapture());
  EXPECT_EQ(capture.captureHandle.get(), nullptr);
  const auto records = test::recordsOf(log, "PRODUCER");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "INFO");
  EXPECT_EQ(test::functionOf(records[0]), "initPacketCapture");
  // Only the start is compared; the text after the interface name is left open.
  EXPECT_EQ(records[0].message.rfind("NIC selected is : qvtnosuch0, error buffer is : qvtnosuch0: ", 0), 0u)
      << records[0].message;
}

TEST(CaptureOpenUnknown, AboveInfoThresholdTheFailureLeavesNoRecord) {
  test::LogCapture log;
  // Set before the open, so that its single INFO record is dropped and the stop flag remains as
  // the sign of the failure.
  log.logger->logLevel.store(1);
  RunContext run{*log.logger};
  CaptureStage capture;
  ProducerState<RunClock> state{*log.logger, run.clock, capture.queue, 1};
  initPacketCapture(run, capture, "qvtnosuch0", state);
  EXPECT_TRUE(run.shutdown.stopPacketCapture());
  EXPECT_TRUE(test::recordsOf(log, "PRODUCER").empty());
}

TEST_F(CaptureOpen, QuietInterfaceGivesTrialReadErrorAndStops) {
  initOn(veth().hostInterface());

  EXPECT_TRUE(run.shutdown.stopPacketCapture());
  // The handle stays open: the sender still reads its statistics.
  EXPECT_NE(capture.captureHandle.get(), nullptr);
  const auto records = test::recordsOf(log, "PRODUCER");
  std::size_t next = 0;
  expectBufferRecords(records, next);
  // Exactly three records must follow the buffer records; this also keeps the indexes below in
  // range.
  ASSERT_EQ(records.size(), next + 3);
  EXPECT_EQ(records[next].message, "No protocols are set to be skipped. skipProtocols is empty.");
  EXPECT_EQ(records[next + 1].message, "Number of packets dispatched is : 0");
  EXPECT_EQ(records[next + 1].level, "INFO");
  EXPECT_EQ(records[next + 2].level, "ERROR");
  EXPECT_EQ(records[next + 2].message, "No packets received in the selected NIC : " + veth().hostInterface());
  for (const auto& record : records) EXPECT_EQ(test::functionOf(record), "initPacketCapture");
}

TEST_F(CaptureOpen, TrialReadPacketsGoIntoTheFirstBatch) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < 5; ++i) frames.push_back(test::numberedFrame(false, 17, i));
  // initOn blocks this thread, so the frames come from another one, which holds them back until
  // the handle exists.
  std::thread sender([&] {
    while (!capture.captureHandle.get()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    veth().sendFrames(frames);
  });
  initOn(veth().hostInterface());
  sender.join();

  EXPECT_FALSE(run.shutdown.stopPacketCapture());
  const auto records = test::recordsOf(log, "PRODUCER");
  ASSERT_GE(records.size(), 2u);
  // The count is the text after the last space: "Number of packets dispatched is : 5" gives 5.
  const std::string& count = records.back().message;
  ASSERT_EQ(count.rfind("Number of packets dispatched is : ", 0), 0u) << count;
  // Sent within a millisecond, the frames come in one hand-over of the driver's block.
  const int dispatched = std::stoi(count.substr(count.rfind(' ') + 1));
  ASSERT_GE(dispatched, 1);
  ASSERT_LE(dispatched, 5);

  ASSERT_NE(state.currentBatch, nullptr);
  // With at most five packets in the batch, frames[i] below stays in range.
  ASSERT_EQ(state.currentBatch->size(), static_cast<std::size_t>(dispatched));
  std::size_t i = 0;
  for (const CapturedPacket* packet = state.currentBatch->first; packet; packet = packet->next, ++i) {
    // Comparing by position proves that the batch starts with the first frame sent and keeps the
    // order without gaps.
    EXPECT_EQ(std::vector<std::uint8_t>(packet->data, packet->data + packet->header.caplen), frames[i]);
    EXPECT_EQ(packet->header.len, frames[i].size());
  }
}

TEST_F(CaptureOpen, SkipFilterRecordsOnLiveInterface) {
  // A bad entry between two good ones: x gets its own record, and 17 after it must still reach the
  // filter.
  run.settings.skipProtocols = "6, x, 17";
  std::thread sender([&] {
    // Something to read, so that the trial read ends early.
    if (test::waitForMessage(log, "Filter set successfully", std::chrono::seconds(30))) {
      // Protocol 1 passes a filter that drops 6 and 17, so this one frame gives the dispatched
      // count of 1 expected below.
      veth().sendFrame(test::numberedFrame(false, 1, 0));
    }
  });
  initOn(veth().hostInterface());
  sender.join();

  const auto records = test::recordsOf(log, "PRODUCER");
  std::size_t next = 0;
  expectBufferRecords(records, next);
  const std::vector<std::string> expected = {
      "Protocol number 6 is added for skipping.",
      "Invalid protocol number received in skipProtocols, skipping : x",
      "Protocol number 17 is added for skipping.",
      "Filter expression generated for skippingProtocols is : not (ip proto 6 or ip proto 17) and not (ip6 proto 6 or "
      "ip6 proto 17)",
      "Filter compiled successfully for skippingProtocols.",
      "Filter set successfully for skippingProtocols.",
      "Number of packets dispatched is : 1",
  };
  ASSERT_EQ(records.size(), next + expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(records[next + i].message, expected[i]) << i;
  EXPECT_FALSE(run.shutdown.stopPacketCapture());
}

}  // namespace
}  // namespace qvt
