/*
 * Drives openWithBufferLadder() with a scripted opener in place of a capture device. Each case
 * lists the answer to each buffer size, whether the default buffer works, and the log records that
 * must result. The test compares the return value, the sizes tried and the records in their order.
 * A last test pins the sizes themselves, so a change to the ladder has to be made there and in the
 * expected messages.
 */
#include "capture/buffer_ladder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_records.hpp"

namespace qvt {
namespace {

using platform::BufferOutcome;

// A driver that answers each buffer size as the case says; the real one on Linux takes any size.
struct ScriptedOpener {
  // One answer per expected attempt, in order. A ladder that goes on for longer than the script
  // makes at() throw, which fails the test.
  std::vector<BufferOutcome> answers;
  bool defaultBufferWorks = true;
  std::vector<std::int32_t> tried;
  bool triedDefault = false;
  std::string text;

  BufferOutcome openWithBuffer(std::int32_t bytes) {
    // The number of sizes tried so far is the index of the next answer, so it must be read before
    // the push_back below.
    const BufferOutcome answer = answers.at(tried.size());
    tried.push_back(bytes);
    text = answer == BufferOutcome::DeviceUnusable ? "eth9: No such device exists (No such device exists)"
                                                   : "can't mmap rx ring: Cannot allocate memory";
    return answer;
  }
  bool openWithDefaultBuffer() {
    triedDefault = true;
    // Replaces the text of the last refusal. The case where the default buffer fails too expects
    // this text in its final record, which shows that the ladder asks for the error again after
    // that attempt.
    text = "eth9: socket: Address family not supported by protocol";
    return defaultBufferWorks;
  }
  const std::string& errorText() const { return text; }
};

struct Expected {
  std::string level;
  std::string message;
};

struct LadderCase {
  std::string name;
  std::vector<BufferOutcome> answers;
  bool defaultBufferWorks;
  OpenResult result;
  std::vector<Expected> records;
};

const BufferOutcome kTaken = BufferOutcome::Taken;
const BufferOutcome kRefused = BufferOutcome::Refused;
const BufferOutcome kUnusable = BufferOutcome::DeviceUnusable;
// These constants stand above the case table because it copies them while it is built, and objects
// in one file are initialised in the order of their definition.
const Expected kRefusal{"WARNING", "Error setting buffer size: can't mmap rx ring: Cannot allocate memory"};
const Expected kSuccess{"INFO", "Buffer set successfully."};
const Expected kNoBuffer{"WARNING", "Buffer couldn't be set. Proceeding without buffer."};
Expected setTo(const std::string& bytes) { return {"INFO", "Buffer size is set to : " + bytes + " bytes."}; }
Expected unusable(const std::string& text) { return {"INFO", "NIC selected is : eth9, error buffer is : " + text}; }

const std::vector<LadderCase> kLadderCases = {
    {"LargestTaken", {kTaken}, true, OpenResult::Opened, {setTo("268435456"), kSuccess}},
    {"OnlySmallestTaken",
     {kRefused, kRefused, kRefused, kRefused, kRefused, kTaken},
     true,
     OpenResult::Opened,
     {kRefusal, kRefusal, kRefusal, kRefusal, kRefusal, setTo("8388608"), kSuccess}},
    {"HalfTaken", {kRefused, kTaken}, true, OpenResult::Opened, {kRefusal, setTo("134217728"), kSuccess}},
    {"NoneTakenDefaultBufferServes",
     {kRefused, kRefused, kRefused, kRefused, kRefused, kRefused},
     true,
     OpenResult::Opened,
     {kRefusal, kRefusal, kRefusal, kRefusal, kRefusal, kRefusal, kNoBuffer}},
    {"NoneTakenDeviceUnusable",
     {kRefused, kRefused, kRefused, kRefused, kRefused, kRefused},
     false,
     OpenResult::DeviceUnusable,
     {kRefusal, kRefusal, kRefusal, kRefusal, kRefusal, kRefusal, kNoBuffer,
      unusable("eth9: socket: Address family not supported by protocol")}},
    {"UnknownDeviceGivesOneRecord",
     {kUnusable},
     true,
     OpenResult::DeviceUnusable,
     {unusable("eth9: No such device exists (No such device exists)")}},
};

class BufferLadder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(BufferLadder, TriesSizesLargestFirstWithARecordEach) {
  const LadderCase& c = GetParam();
  test::LogCapture log;
  // The values follow the order of the fields: answers, default result, then the empty
  // bookkeeping.
  ScriptedOpener opener{c.answers, c.defaultBufferWorks, {}, false, {}};
  EXPECT_EQ(openWithBufferLadder(*log.logger, "eth9", opener), c.result);

  // The expected sizes are the first entries of the ladder, as many as were tried. After one
  // refusal and one success, that is 268435456 and 134217728.
  const std::vector<std::int32_t> sizes(kCaptureBufferSizes.begin(), kCaptureBufferSizes.begin() + opener.tried.size());
  EXPECT_EQ(opener.tried, sizes);
  const auto records = test::recordsOf(log, "PRODUCER");
  // Stops the test on a different count, since the loop below indexes both lists together.
  ASSERT_EQ(records.size(), c.records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, c.records[i].level) << i;
    EXPECT_EQ(records[i].message, c.records[i].message) << i;
    EXPECT_EQ(test::functionOf(records[i]), "initPacketCapture") << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Driver, BufferLadder, ::testing::ValuesIn(kLadderCases),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

TEST(BufferLadderSizes, HalveFrom256To8MiB) {
  EXPECT_EQ(std::vector<std::int32_t>(kCaptureBufferSizes.begin(), kCaptureBufferSizes.end()),
            (std::vector<std::int32_t>{268435456, 134217728, 67108864, 33554432, 16777216, 8388608}));
}

}  // namespace
}  // namespace qvt
