/*
 * Checks how installSkipFilter turns a comma-separated list of protocol numbers into a capture
 * filter, and which PRODUCER log records it leaves for each outcome. The first four tests run it
 * on handles with no traffic behind them and compare the whole record list, covering an empty
 * list, bad entries, a failed compile and a failed install. The last test writes eight marked
 * frames to a file, installs a filter on it and reads back the frames that pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/capture_init.hpp"
#include "support/frames.hpp"
#include "support/log_records.hpp"
#include "support/pcap_file.hpp"

namespace qvt {
namespace {

using test::FrameSpec;

struct Expected {
  std::string level;
  std::string message;
};

void expectProducerRecords(test::LogCapture& log, const std::vector<Expected>& expected) {
  const auto records = test::recordsOf(log, "PRODUCER");
  // ASSERT_EQ leaves only this helper when the counts differ, which keeps the loop from indexing
  // past the shorter list; the calling test carries on.
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, expected[i].level) << i;
    EXPECT_EQ(records[i].message, expected[i].message) << i;
  }
}

class DeadHandle {
 public:
  // The comma operator runs requireCaptureLibrary before pcap_open_dead, so the library check
  // comes ahead of the handle's first pcap call. 65536 is the snapshot length in bytes.
  explicit DeadHandle(int linkType) : handle_((test::requireCaptureLibrary(), pcap_open_dead(linkType, 65536))) {}
  ~DeadHandle() { pcap_close(handle_); }
  DeadHandle(const DeadHandle&) = delete;
  DeadHandle& operator=(const DeadHandle&) = delete;
  pcap_t* get() const { return handle_; }

 private:
  pcap_t* handle_;
};

TEST(SkipFilter, EmptySettingSetsNoFilter) {
  test::LogCapture log;
  DeadHandle handle(DLT_EN10MB);
  installSkipFilter(*log.logger, handle.get(), "");
  expectProducerRecords(log, {{"INFO", "No protocols are set to be skipped. skipProtocols is empty."}});
}

TEST(SkipFilter, SettingWithoutValidEntryLeavesOnlyItsWarnings) {
  test::LogCapture log;
  DeadHandle handle(DLT_EN10MB);
  // The list splits into "tcp", "-1" and an empty entry after the last comma. The blanks around -1
  // are gone from its warning, and the empty entry gives no record.
  installSkipFilter(*log.logger, handle.get(), "tcp, -1 ,");
  expectProducerRecords(log, {{"WARNING", "Invalid protocol number received in skipProtocols, skipping : tcp"},
                              {"WARNING", "Invalid protocol number received in skipProtocols, skipping : -1"}});
}

TEST(SkipFilter, FilterThatDoesNotCompileLeavesCaptureUnfiltered) {
  test::LogCapture log;
  // The filter language has no IP on a USB capture.
  DeadHandle handle(DLT_USB_LINUX);
  installSkipFilter(*log.logger, handle.get(), "6");
  const std::string expression = "not (ip proto 6) and not (ip6 proto 6)";
  // pcap_geterr gives the handle's last error, so it has to be read after installSkipFilter.
  // Taking the text from the handle avoids tying the test to one library's wording.
  expectProducerRecords(log, {{"INFO", "Protocol number 6 is added for skipping."},
                              {"INFO", "Filter expression generated for skippingProtocols is : " + expression},
                              {"WARNING", "Error compiling filter : " + std::string(pcap_geterr(handle.get())) +
                                              ", filterExpression is : " + expression +
                                              ", Proceeding without filter for skippingProtocols."}});
}

TEST(SkipFilter, FilterThatIsNotAcceptedIsReportedAfterCompiling) {
  test::LogCapture log;
  // A handle with no capture behind it takes no filter.
  DeadHandle handle(DLT_EN10MB);
  installSkipFilter(*log.logger, handle.get(), "17");
  expectProducerRecords(
      log, {{"INFO", "Protocol number 17 is added for skipping."},
            {"INFO", "Filter expression generated for skippingProtocols is : not (ip proto 17) and not (ip6 proto 17)"},
            {"INFO", "Filter compiled successfully for skippingProtocols."},
            {"WARNING", "Error setting filter : " + std::string(pcap_geterr(handle.get())) +
                            ", Proceeding without filter for skippingProtocols."}});
}

FrameSpec spec(bool ipv6, std::uint8_t protocol, std::uint8_t marker) {
  FrameSpec frame;
  frame.ipv6 = ipv6;
  frame.protocol = protocol;
  frame.payload = {marker};
  return frame;
}

TEST(SkipFilter, InstalledFilterDropsSkippedProtocolsOfBothFamilies) {
  test::TempDir dir;
  const std::string path = (dir.path() / "mixed.pcap").string();
  // The third argument marks each frame. Skipping 17 and 47 removes markers 2, 3, 8 and 6, so 1,
  // 4, 5 and 7 remain in file order.
  const std::vector<FrameSpec> sent = {spec(false, 6, 1), spec(false, 17, 2), spec(true, 17, 3), spec(true, 6, 4),
                                       spec(false, 1, 5), spec(false, 47, 6), spec(true, 58, 7), spec(false, 17, 8)};
  std::vector<test::PcapFrame> frames;
  for (const FrameSpec& frame : sent) frames.push_back({test::buildFrame(frame)});
  test::writePcap(path, frames);

  test::LogCapture log;
  pcap_t* handle = test::openPcap(path);
  installSkipFilter(*log.logger, handle, "17, 47");
  std::vector<std::uint8_t> kept;
  pcap_loop(
      handle, -1,
      [](u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
        // The marker is the frame's last captured byte. It is copied here because bytes is valid
        // only during the callback.
        reinterpret_cast<std::vector<std::uint8_t>*>(user)->push_back(bytes[header->caplen - 1]);
      },
      reinterpret_cast<u_char*>(&kept));
  pcap_close(handle);

  EXPECT_EQ(kept, (std::vector<std::uint8_t>{1, 4, 5, 7}));
  const auto records = test::recordsOf(log, "PRODUCER");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "Filter set successfully for skippingProtocols.");
}

}  // namespace
}  // namespace qvt
