/*
 * Checks the two steps from the skipProtocols text to a capture filter: parseandValidateProtocols
 * turns the text into numbers and logs one record per entry, and generateFilterExpression writes
 * those numbers as a filter for IPv4 and IPv6. The parser is driven by a table giving text, list
 * and records for each case. The last test joins both steps.
 */
#include "capture/skip_protocols.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_records.hpp"

namespace qvt {
namespace {

// The unnamed namespace keeps this type local, so another test source can define its own Expected.
struct Expected {
  std::string level;
  std::string message;
};

struct SkipListCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string text;
  std::vector<std::int32_t> list;
  std::vector<Expected> records;
};

// These two texts must be defined above the table: its rows are built from them at start-up, in
// order of definition.
const std::string kInvalid = "Invalid protocol number received in skipProtocols, skipping : ";
const std::string kRange = "Protocol number out of range (0-255) in skipProtocols, skipping : ";
Expected added(int number) { return {"INFO", "Protocol number " + std::to_string(number) + " is added for skipping."}; }
Expected invalid(const std::string& entry) { return {"WARNING", kInvalid + entry}; }
Expected outOfRange(const std::string& entry) { return {"WARNING", kRange + entry}; }

// White space is removed inside an entry too, so "1 7" is 17 and "t c p" is reported as "tcp". An
// empty entry is invalid, except after a final comma: "6,,17" warns once, "6," not at all. Digits
// alone that exceed 255 are out of range however long they are, while a sign makes the entry
// invalid. Size is judged by value, so twenty zeros before 17 do no harm.
const std::vector<SkipListCase> kSkipListCases = {
    {"TwoNumbers", "6,17", {6, 17}, {added(6), added(17)}},
    {"BlanksAroundEntries", "  6 ,\t17  ", {6, 17}, {added(6), added(17)}},
    {"BlanksInsideDigits", "1 7", {17}, {added(17)}},
    {"EveryKindOfWhiteSpace", "\t6\r\n,\v1\f7", {6, 17}, {added(6), added(17)}},
    {"TrailingCommaAddsNothing", "6,", {6}, {added(6)}},
    {"TwoCommasGiveAnEmptyEntry", "6,,17", {6, 17}, {added(6), invalid(""), added(17)}},
    {"LeadingCommaGivesAnEmptyEntry", ",6", {6}, {invalid(""), added(6)}},
    {"BlanksOnlyEntryIsEmpty", "6,   ,17", {6, 17}, {added(6), invalid(""), added(17)}},
    {"WordIsInvalid", "tcp", {}, {invalid("tcp")}},
    {"InvalidEntryShownWithoutBlanks", "t c p,6", {6}, {invalid("tcp"), added(6)}},
    {"MinusSignIsInvalid", "-1", {}, {invalid("-1")}},
    {"PlusSignIsInvalid", "+6", {}, {invalid("+6")}},
    {"NonAsciiByteIsInvalid", "6\xc2\xa0", {}, {invalid("6\xc2\xa0")}},
    {"AboveByteIsOutOfRange", "256", {}, {outOfRange("256")}},
    {"ThousandIsOutOfRange", "1000", {}, {outOfRange("1000")}},
    {"AboveInt32IsOutOfRange", "99999999999", {}, {outOfRange("99999999999")}},
    {"JustAboveInt32IsOutOfRange", "2147483648", {}, {outOfRange("2147483648")}},
    {"BothEndsOfRangeAccepted", "0,255", {0, 255}, {added(0), added(255)}},
    {"DuplicatesKept", "6,6", {6, 6}, {added(6), added(6)}},
    {"LeadingZerosDropped", "006", {6}, {added(6)}},
    {"ManyLeadingZerosStillInRange", "0000000000000000000017", {17}, {added(17)}},
    {"BadEntriesDoNotStopTheOthers", "6,abc,300,17", {6, 17}, {added(6), invalid("abc"), outOfRange("300"), added(17)}},
    {"EmptyTextGivesNothing", "", {}, {}},
};

class SkipList : public ::testing::TestWithParam<SkipListCase> {};

TEST_P(SkipList, GivesListAndOneRecordPerEntry) {
  const SkipListCase& c = GetParam();
  test::LogCapture log;
  EXPECT_EQ(parseandValidateProtocols(*log.logger, c.text), c.list);

  // Rejected entries leave a record as well, so this size can exceed that of the list:
  // "6,abc,300,17" gives two numbers and four records.
  const auto records = test::recordsOf(log, "PRODUCER");
  ASSERT_EQ(records.size(), c.records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, c.records[i].level) << i;
    EXPECT_EQ(records[i].message, c.records[i].message) << i;
    EXPECT_EQ(test::functionOf(records[i]), "parseandValidateProtocols") << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, SkipList, ::testing::ValuesIn(kSkipListCases),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

struct FilterCase {
  std::vector<std::int32_t> list;
  std::string expression;
};

TEST(FilterExpression, NamesEveryNumberForBothFamilies) {
  const std::vector<FilterCase> cases = {
      {{6, 17}, "not (ip proto 6 or ip proto 17) and not (ip6 proto 6 or ip6 proto 17)"},
      {{17}, "not (ip proto 17) and not (ip6 proto 17)"},
      {{6, 6}, "not (ip proto 6 or ip proto 6) and not (ip6 proto 6 or ip6 proto 6)"},
      {{0, 1, 255},
       "not (ip proto 0 or ip proto 1 or ip proto 255) and not (ip6 proto 0 or ip6 proto 1 or ip6 proto 255)"},
  };
  // Numbers are written as given, in order and with repeats: {6, 6} names protocol 6 twice in each
  // half.
  for (const FilterCase& c : cases) EXPECT_EQ(generateFilterExpression(c.list), c.expression);
}

TEST(FilterExpression, WritesParsedNumbersInPlainDecimal) {
  test::LogCapture log;
  // "006" is written back as 6, because the expression is made from the parsed value and not from
  // the entry's text.
  EXPECT_EQ(generateFilterExpression(parseandValidateProtocols(*log.logger, "006, 17")),
            "not (ip proto 6 or ip proto 17) and not (ip6 proto 6 or ip6 proto 17)");
}

}  // namespace
}  // namespace qvt
