/*
 * Fixes the text layout of a log record: time, level, category and source position in padded
 * columns, followed by the message. Most tests build a prefix from a fixed time and compare slices
 * at fixed columns, so a change in any width shows up at once. The last two check how a source
 * path is shortened and how single values are turned into text.
 */
#include "logging/record_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace qvt {
namespace {

using namespace std::chrono;

class RecordFormatTest : public ::testing::Test {
 protected:
  // The expected lines contain clock times, so the zone is pinned to UTC to make them hold on any
  // machine. tzset makes the C library take up the changed variable.
  void SetUp() override {
#if defined(_WIN32)
    _putenv_s("TZ", "UTC");
#else
    setenv("TZ", "UTC", 1);
#endif
    tzset();
  }
  // 2025-01-15 09:04:05 UTC plus the given milliseconds.
  static system_clock::time_point at(int millis) {
    return system_clock::time_point(seconds(1736931845)) + milliseconds(millis);
  }
  static std::string prefix(system_clock::time_point when, std::int32_t level, std::string_view category,
                            std::string_view function, std::string_view path, std::int32_t line) {
    std::string out;
    appendRecordPrefix(out, when, level, category, function, path, line);
    return out;
  }
};

TEST_F(RecordFormatTest, MatchesTheDocumentedLineByteForByte) {
  // Only "Logger" remains of the path, and the message is appended by the caller, since the prefix
  // ends with the last separator.
  std::string line = prefix(at(42), 0, "LOGGER", "Logger<>::createLogFileAndQueue", "include/Logger", 152);
  line += "Logger file opened and logger thread started.";
  EXPECT_EQ(line,
            "[2025-01-15 09:04:05.042] | INFO            | LOGGER          | "
            "Logger->Logger<>::createLogFileAndQueue:152                            | "
            "Logger file opened and logger thread started.");
}

TEST_F(RecordFormatTest, PadsMillisecondsToThreeDigits) {
  // The time stamp with its brackets is 25 characters long.
  EXPECT_EQ(prefix(at(7), 0, "M", "f", "f", 1).substr(0, 25), "[2025-01-15 09:04:05.007]");
  EXPECT_EQ(prefix(at(120), 0, "M", "f", "f", 1).substr(0, 25), "[2025-01-15 09:04:05.120]");
  EXPECT_EQ(prefix(at(999), 0, "M", "f", "f", 1).substr(0, 25), "[2025-01-15 09:04:05.999]");
}

TEST_F(RecordFormatTest, NamesEveryLevelAndUnknownOnes) {
  // Levels 0 to 4 have names, and the values just outside on either side must give UNKNOWN.
  const struct {
    std::int32_t level;
    const char* field;
  } cases[] = {{0, "INFO           "}, {1, "WARNING        "}, {2, "ERROR          "}, {3, "EXCEPTION      "},
               {4, "CONFIG         "}, {5, "UNKNOWN        "}, {-1, "UNKNOWN        "}};
  for (const auto& c : cases) {
    // The level starts at column 28, after 25 characters of time and a separator of 3.
    EXPECT_EQ(prefix(at(0), c.level, "M", "f", "f", 1).substr(28, 15), c.field) << c.level;
  }
}

TEST_F(RecordFormatTest, WritesLongFieldsWholeAndShiftsTheRest) {
  const std::string line = prefix(at(0), 0, "STATS via SENDER", "f", "a.cpp", 1);
  // The category starts at 28 + 15 + 3 = 46. This one has 16 characters, one more than its column,
  // so it is kept whole and the separator moves right by one.
  EXPECT_EQ(line.substr(46, 20), "STATS via SENDER | a");

  const std::string longFunction(80, 'x');
  const std::string longLine = prefix(at(0), 0, "M", longFunction, "a.cpp", 12);
  EXPECT_NE(longLine.find("a.cpp->" + longFunction + ":12 | "), std::string::npos);
}

TEST_F(RecordFormatTest, CutsTheSourcePathAtEitherSeparator) {
  EXPECT_EQ(sourceFileName("C:\\src\\include\\Logger"), "Logger");
  EXPECT_EQ(sourceFileName("/src/include/Logger"), "Logger");
  EXPECT_EQ(sourceFileName("dir\\mixed/Logger"), "Logger");
  EXPECT_EQ(sourceFileName("Logger"), "Logger");
  // A path that ends in a separator has no file name left.
  EXPECT_EQ(sourceFileName("ends/"), "");
}

TEST(LogValueTest, WritesNumbersInPlainDecimal) {
  std::string out;
  // The values sit at the edges of their types, so a conversion to a narrower or differently
  // signed type would change the digits. Each call appends to what is already there.
  appendLogValue(out, std::int32_t{-1});
  appendLogValue(out, ",");
  appendLogValue(out, std::uint64_t{18446744073709551615ull});
  appendLogValue(out, std::string(","));
  appendLogValue(out, std::uint32_t{4294967295u});
  EXPECT_EQ(out, "-1,18446744073709551615,4294967295");
}

}  // namespace
}  // namespace qvt
