/*
 * Checks the three states in which reading capture statistics gives no counters: before a handle
 * is published, when the library refuses, and after a stage is prepared for another run. A handle
 * on a small capture file takes the place of a live interface.
 */
#include "capture/capture_stats.hpp"

#include <gtest/gtest.h>

#include "capture/capture_stage.hpp"
#include "support/frames.hpp"
#include "support/pcap_file.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

TEST(CaptureStats, NoHandleBeforeInterfaceIsOpen) {
  CaptureStage capture;
  CaptureStatsRecord record;
  std::string error;
  EXPECT_EQ(readCaptureStats(capture, record, error), CaptureStatsResult::NoHandle);
}

TEST(CaptureStats, LibraryRefusalGivesItsText) {
  // A capture file has no counters: the library refuses, as a failing driver would.
  test::TempDir dir;
  const std::string path = (dir.path() / "one.pcap").string();
  test::writePcap(path, {{test::buildFrame({})}});
  CaptureStage capture;
  // With a handle published the result is no longer NoHandle, so the refusal comes from the
  // library itself.
  capture.captureHandle.publish(test::openPcap(path));

  CaptureStatsRecord record;
  std::string error;
  EXPECT_EQ(readCaptureStats(capture, record, error), CaptureStatsResult::Failed);
  EXPECT_FALSE(error.empty());
}

TEST(CaptureStats, NextRunStartsWithoutHandle) {
  test::TempDir dir;
  const std::string path = (dir.path() / "one.pcap").string();
  test::writePcap(path, {{test::buildFrame({})}});
  CaptureStage capture;
  capture.captureHandle.publish(test::openPcap(path));
  requestCaptureStop(capture);
  // Makes sure the stop flag was set, otherwise the check that preparing clears it would prove
  // nothing.
  ASSERT_TRUE(capture.captureHandle.stopRequested());

  // Preparing has to clear both the stop request and the handle of the last run.
  prepareCaptureForRun(capture);
  EXPECT_FALSE(capture.captureHandle.stopRequested());
  CaptureStatsRecord record;
  std::string error;
  EXPECT_EQ(readCaptureStats(capture, record, error), CaptureStatsResult::NoHandle);
}

}  // namespace
}  // namespace qvt
