/*
 * Checks how settings text and the settings file become a RunSettings, a ConfigOutcome and a list
 * of log records. Most tests go through apply, which feeds a string to applyProperties with fresh
 * defaults and a fresh log, and then compare the complete ordered record list, the stored values
 * or both. Parameterised tables hold the cases, so a new rule is usually one more row. The later
 * tests call readConfigFile on files written under a temporary home folder, covering a missing
 * file, the size and line limits, and paths that are not regular files. A final test, built only
 * when the package's files are available, checks the example settings against the README.
 */
#include "config/properties_reader.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvt {
namespace {

using test::LogCapture;

// Everything one run leaves behind. settings starts out with its defaults, so a key that was
// refused or absent shows up as an unchanged default.
struct Applied {
  RunSettings settings;
  ConfigOutcome outcome;
  // One string per record, the level and then the message with a blank between, in the order
  // logged.
  std::vector<std::string> records;
};

// Each call starts from new settings and a new log, so cases cannot influence one another. The
// settings are filled in place through the reference, while the outcome is the return value. The
// records are taken as strings before the log capture goes out of scope.
Applied apply(const std::string& text) {
  LogCapture capture;
  Applied result;
  result.outcome = applyProperties(text, result.settings, *capture.logger);
  result.records = test::levelAndMessage(capture.records());
  return result;
}

// Expected as the last record of each run that accepts no analyser thread count, whether the key
// is absent or its value was refused. That is why nearly every expected list below ends with it.
constexpr const char* kDefaultCount = "CONFIG Didn't receive analyser thread count, count is set by default to : 10";

// The upper limit depends on the processor count of the machine running the test, so it is worked
// out with the reader's own function. A fixed number here would fail on other machines.
const std::int32_t kAnalyserLimit = analyserThreadLimit(std::thread::hardware_concurrency());

// Builds the refusal record with this machine's limit in it. The tables use it for 0, for negative
// counts and for counts above the limit.
std::string analyserCountError(const std::string& value) {
  return "ERROR Invalid value for ANALYSER_THREADS_COUNT (from 1 to " + std::to_string(kAnalyserLimit) +
         "), keeping the default. Value is : " + value;
}

TEST(PropertiesReaderTest, AppliesEveryKeyWordWithItsRecord) {
  const Applied a = apply(
      "LOG_SIZE=20\nFLOW_HOLDING_DURATION=30\nANALYSER_THREADS_COUNT=4\nCAPTURE_PERIOD=2\nLOGLEVEL=1\n"
      "PACKETS=50\nSENSOR_NIC=eth1\nSKIP_PROTOCOLS=6,17\nKRT_IP=10.1.2.3\nLISTENER_PORT=2055\nDEBUG=false\n"
      "MAX_FLOWS=1000\n");
  // The size is given in megabytes and kept in bytes: 20 * 1048576 = 20971520.
  EXPECT_EQ(a.outcome.maxLogFileSize, 20u * 1048576u);
  EXPECT_EQ(a.settings.flowHoldingDuration, 30);
  EXPECT_EQ(a.settings.analyserThreadCount, 4);
  EXPECT_EQ(a.settings.capturePeriod, 2);
  EXPECT_EQ(a.settings.specifiedLogLevel, 1);
  EXPECT_EQ(a.settings.TestPacketsCount, 50);
  EXPECT_EQ(a.settings.nicName, "eth1");
  EXPECT_EQ(a.settings.skipProtocols, "6,17");
  EXPECT_EQ(a.settings.serverIP, "10.1.2.3");
  EXPECT_EQ(a.settings.listenerPort, 2055);
  // The text says DEBUG=false, yet debug mode is expected to be on; the quirk table expects the
  // same for "#DEBUG=false".
  EXPECT_TRUE(a.settings.debugMode);
  EXPECT_EQ(a.settings.maxFlows, 1000);
  // The records follow the order of the lines in the text. The default-count record is absent
  // because ANALYSER_THREADS_COUNT=4 was accepted.
  const std::vector<std::string> expected = {
      "CONFIG Log file size is set as : 20MB.",
      "CONFIG Flow holding duration for sender thread is : 30s",
      "CONFIG Analyser thread count is : 4",
      "CONFIG Capture period for producer is : 2s.",
      "CONFIG specifiedLogLevel is : 1",
      "CONFIG TestPacketsCount is : 50",
      "CONFIG NIC is : eth1",
      "CONFIG skipProtocols is set to : 6,17",
      "CONFIG serverIP is : 10.1.2.3",
      "CONFIG listenerPort is : 2055",
      "CONFIG Debug is set to TRUE.",
      "CONFIG Flow budget is : 1000 flows",
  };
  EXPECT_EQ(a.records, expected);
}

TEST(PropertiesReaderExportTest, ReadsTheExportSettingsAndKeepsTheDefaultsOfBadValues) {
  // 4294967295 is the largest 32-bit unsigned value, so the source id must not pass through a
  // signed 32-bit number on its way. The blanks around "standard" are trimmed before the word is
  // compared.
  const Applied good = apply("EXPORT_RATE=5000\nSOURCE_ID=4294967295\nNETFLOW_FIELDS= standard \n");
  EXPECT_EQ(good.settings.exportRate, 5000);
  EXPECT_EQ(good.settings.exportSourceId, 4294967295u);
  EXPECT_EQ(good.settings.netflowFields, NetflowFields::Standard);
  EXPECT_EQ(good.records, (std::vector<std::string>{"CONFIG Export rate in packets per second is : 5000",
                                                    "CONFIG Export source id is : 4294967295",
                                                    "CONFIG NetFlow fields are : standard", kDefaultCount}));

  // 4294967296 is one above the range and would wrap to 0 in 32 bits, and -3 would wrap to a large
  // unsigned id. Both have to be refused before any narrowing, which leaves the id at 300. "std"
  // shows that a shortened word is not accepted.
  const Applied bad = apply("EXPORT_RATE=-1\nSOURCE_ID=4294967296\nSOURCE_ID=-3\nNETFLOW_FIELDS=std\n");
  const RunSettings defaults;
  EXPECT_EQ(bad.settings.exportRate, defaults.exportRate);
  EXPECT_EQ(bad.settings.exportSourceId, 300u);
  EXPECT_EQ(bad.settings.netflowFields, NetflowFields::Specified);
  EXPECT_EQ(bad.records,
            (std::vector<std::string>{
                "ERROR Invalid value for EXPORT_RATE (from 0 to 1000000), keeping the default. Value is : -1",
                "ERROR Invalid value for SOURCE_ID (from 0 to 4294967295), keeping the default. Value is : 4294967296",
                "ERROR Invalid value for SOURCE_ID (from 0 to 4294967295), keeping the default. Value is : -3",
                "ERROR Invalid value for NETFLOW_FIELDS (specified or standard), keeping the default. Value is : std",
                kDefaultCount}));
  // 0 lies inside the range and is stored as given, not treated as an unset id that falls back to
  // 300.
  EXPECT_EQ(apply("SOURCE_ID=0\n").settings.exportSourceId, 0u);
}

// The options records and the template refresh follow the layout unless set.
TEST(PropertiesReaderExportTest, OptionsAndTemplateRefreshFollowTheLayoutUnlessSet) {
  // With neither key given, both answers come from the layout: standard sends options and
  // refreshes templates every 10 seconds, while specified sends none and answers 0.
  const Applied standard = apply("NETFLOW_FIELDS=standard\n");
  EXPECT_TRUE(standard.settings.exportsOptions());
  EXPECT_EQ(standard.settings.templateRefreshSeconds(), 10);
  const Applied specified = apply("NETFLOW_FIELDS=specified\n");
  EXPECT_FALSE(specified.settings.exportsOptions());
  EXPECT_EQ(specified.settings.templateRefreshSeconds(), 0);

  // Values that were set win over the layout. TEMPLATE_REFRESH=0 in particular has to be told
  // apart from a key that was not given, since the latter would answer 10 under the standard
  // layout.
  const Applied set = apply("NETFLOW_FIELDS=standard\nEXPORT_OPTIONS= off \nTEMPLATE_REFRESH=0\n");
  EXPECT_FALSE(set.settings.exportsOptions());
  EXPECT_EQ(set.settings.templateRefreshSeconds(), 0);
  EXPECT_EQ(set.records,
            (std::vector<std::string>{"CONFIG NetFlow fields are : standard", "CONFIG Export options are : off",
                                      "CONFIG Template refresh in seconds is : 0 (once a cycle)", kDefaultCount}));
  // No layout is named here, so the default, specified, applies. It would answer false and 0,
  // which shows that both results come from the keys. 86400 is the top of the allowed range.
  const Applied on = apply("EXPORT_OPTIONS=on\nTEMPLATE_REFRESH=86400\n");
  EXPECT_TRUE(on.settings.exportsOptions());
  EXPECT_EQ(on.settings.templateRefreshSeconds(), 86400);

  // A refused value counts as not given, so the standard layout still decides: options on and 10
  // seconds. -1 and 86401 lie one step outside the range at either end.
  const Applied bad =
      apply("NETFLOW_FIELDS=standard\nEXPORT_OPTIONS=yes\nTEMPLATE_REFRESH=-1\nTEMPLATE_REFRESH=86401\n");
  EXPECT_TRUE(bad.settings.exportsOptions());
  EXPECT_EQ(bad.settings.templateRefreshSeconds(), 10);
  EXPECT_EQ(bad.records,
            (std::vector<std::string>{
                "CONFIG NetFlow fields are : standard",
                "ERROR Invalid value for EXPORT_OPTIONS (on or off), keeping the default. Value is : yes",
                "ERROR Invalid value for TEMPLATE_REFRESH (from 0 to 86400 s), keeping the default. Value is : -1",
                "ERROR Invalid value for TEMPLATE_REFRESH (from 0 to 86400 s), keeping the default. Value is : 86401",
                kDefaultCount}));
}

// How keys are recognised and values read: one case per quirk of the file's form.
struct QuirkCase {
  // Becomes part of the test's name through the lambda at the end of the table, so it has to be
  // unique within the table and consist of letters, digits and underscores, as GoogleTest
  // requires.
  const char* name;
  std::string text;
  // The complete list in order, including the closing default-count record; an additional record
  // fails the case as much as a missing one.
  std::vector<std::string> records;
};

// The fixture carries no state; it exists to bind the case type to TEST_P.
class PropertiesQuirkTest : public ::testing::TestWithParam<QuirkCase> {};

TEST_P(PropertiesQuirkTest, GivesTheseRecords) { EXPECT_EQ(apply(GetParam().text).records, GetParam().records); }

// Some rows depend on how a key is found. The key runs up to the first '=', line breaks included,
// and is searched for a key word. So "just a line\nFLOW_HOLDING_DURATION=30" is one key with the
// value 30, and "SKIP_PROTOCOLS=a=b" has the value "a=b". LOG_SIZE_PACKETS contains two key words,
// and LOG_SIZE is the one that counts. A repeated key is applied each time it occurs, with a
// record for each, as the port rows with 1 and 65535 show.
INSTANTIATE_TEST_SUITE_P(
    FileForms, PropertiesQuirkTest,
    ::testing::Values(
        QuirkCase{"HashIsNoComment", "#DEBUG=false\n", {"CONFIG Debug is set to TRUE.", kDefaultCount}},
        QuirkCase{"BlanksAroundEquals", "LISTENER_PORT = 2055\n", {"CONFIG listenerPort is : 2055", kDefaultCount}},
        QuirkCase{"ValueTrimmed", "KRT_IP = 10.0.0.1 \t\n", {"CONFIG serverIP is : 10.0.0.1", kDefaultCount}},
        QuirkCase{"NumberThenText",
                  "CAPTURE_PERIOD=2s\n",
                  {"ERROR Invalid number for CAPTURE_PERIOD, keeping the default. Value is : 2s", kDefaultCount}},
        QuirkCase{"KeyWordAnywhere", "TEST_PACKETS=7\n", {"CONFIG TestPacketsCount is : 7", kDefaultCount}},
        QuirkCase{"FirstKeyWordWins", "LOG_SIZE_PACKETS=3\n", {"CONFIG Log file size is set as : 3MB.", kDefaultCount}},
        QuirkCase{"LineWithoutEqualsJoinsNextKey",
                  "just a line\nFLOW_HOLDING_DURATION=30\n",
                  {"CONFIG Flow holding duration for sender thread is : 30s", kDefaultCount}},
        QuirkCase{"LaterNicWins",
                  "SENSOR_NIC=eth0\nQVT_NIC=eth9\n",
                  {"CONFIG NIC is : eth0", "CONFIG New NIC is : eth9", kDefaultCount}},
        QuirkCase{"LastLineWithoutLineFeed", "LOGLEVEL=3", {"CONFIG specifiedLogLevel is : 3", kDefaultCount}},
        QuirkCase{"CarriageReturnBeforeLineFeedDropped",
                  "SENSOR_NIC=eth0\r\nKRT_IP=1.2.3.4\r\n",
                  {"CONFIG NIC is : eth0", "CONFIG serverIP is : 1.2.3.4", kDefaultCount}},
        QuirkCase{"FurtherEqualsBelongToValue",
                  "SKIP_PROTOCOLS=a=b\n",
                  {"CONFIG skipProtocols is set to : a=b", kDefaultCount}},
        QuirkCase{"EmptyText", "", {kDefaultCount}},
        QuirkCase{"BlankLinesAreNoSettings", "\n  \n\t\n", {kDefaultCount}},
        QuirkCase{"AnalyserCountZero", "ANALYSER_THREADS_COUNT=0\n", {analyserCountError("0"), kDefaultCount}},
        QuirkCase{
            "HoldingDurationZero",
            "FLOW_HOLDING_DURATION=0\n",
            {"ERROR Invalid value for FLOW_HOLDING_DURATION (from 1 to 3600 s), keeping the default. Value is : 0",
             kDefaultCount}},
        QuirkCase{
            "HoldingDurationNegative",
            "FLOW_HOLDING_DURATION=-5\n",
            {"ERROR Invalid value for FLOW_HOLDING_DURATION (from 1 to 3600 s), keeping the default. Value is : -5",
             kDefaultCount}},
        QuirkCase{"ListenerPortAboveRange",
                  "LISTENER_PORT=70000\n",
                  {"ERROR Invalid value for LISTENER_PORT (from 1 to 65535), keeping the default. Value is : 70000",
                   kDefaultCount}},
        QuirkCase{"ListenerPortZero",
                  "LISTENER_PORT=0\n",
                  {"ERROR Invalid value for LISTENER_PORT (from 1 to 65535), keeping the default. Value is : 0",
                   kDefaultCount}},
        QuirkCase{"ListenerPortEdges",
                  "LISTENER_PORT=1\nLISTENER_PORT=65535\n",
                  {"CONFIG listenerPort is : 1", "CONFIG listenerPort is : 65535", kDefaultCount}},
        QuirkCase{
            "NotANumber",
            "FLOW_HOLDING_DURATION=abc\n",
            {"ERROR Invalid number for FLOW_HOLDING_DURATION, keeping the default. Value is : abc", kDefaultCount}},
        QuirkCase{
            "OutOfInt32Range",
            "LISTENER_PORT=2147483648\n",
            {"ERROR Invalid value for LISTENER_PORT (from 1 to 65535), keeping the default. Value is : 2147483648",
             kDefaultCount}},
        QuirkCase{
            "LogSizeBelowOne",
            "LOG_SIZE=0\n",
            {"ERROR Invalid value for LOG_SIZE (from 1 to 4096 MB), keeping the default. Value is : 0", kDefaultCount}},
        QuirkCase{"NoFlowBudget", "MAX_FLOWS=0\n", {"CONFIG Flow budget is : 0 (no limit)", kDefaultCount}},
        QuirkCase{"NegativeFlowBudget",
                  "MAX_FLOWS=-1\n",
                  {"ERROR Invalid value for MAX_FLOWS (from 0 to 100000000), keeping the default. Value is : -1",
                   kDefaultCount}},
        QuirkCase{"FlowBudgetNotANumber",
                  "MAX_FLOWS=lots\n",
                  {"ERROR Invalid number for MAX_FLOWS, keeping the default. Value is : lots", kDefaultCount}},
        QuirkCase{"NegativeAnalyserCount", "ANALYSER_THREADS_COUNT=-3\n", {analyserCountError("-3"), kDefaultCount}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A line whose key holds no key word (a typo, the wrong case, a line without '=' at the end) is
// named in a WARNING; the quirks stay: the first key word wins, nothing is trimmed.
struct UnknownCase {
  const char* name;
  std::string text;
  // The warning repeats the whole line, key and value, so that whoever reads the log can find it
  // in the file.
  std::vector<std::string> records;
};

// Kept apart from the quirk fixture so that its cases are named and can be selected on their own.
class UnknownSettingTest : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownSettingTest, IsAWarningNamingTheLine) { EXPECT_EQ(apply(GetParam().text).records, GetParam().records); }

// A line without '=' is carried over into the next key, so "just a line" and "NOTHING=1" give one
// warning with the line break written as a backslash and an n. Such a line at the end of the text
// has nothing to join and is reported alone. Control bytes are escaped to keep a record on one
// line: byte 1 becomes \x01 and a carriage return becomes \r, while a tab stays as it is. Case
// matters, so sensor_nic is not taken for SENSOR_NIC.
INSTANTIATE_TEST_SUITE_P(
    Lines, UnknownSettingTest,
    ::testing::Values(
        UnknownCase{"UnknownKey", "NOTHING=1\n", {"WARNING Unknown setting ignored : NOTHING=1", kDefaultCount}},
        UnknownCase{"LowerCase",
                    "sensor_nic=eth0\nSENSOR_NIC=eth1\n",
                    {"WARNING Unknown setting ignored : sensor_nic=eth0", "CONFIG NIC is : eth1", kDefaultCount}},
        UnknownCase{"Typo",
                    "FLOW_HOLDING_DURATON = 30\n",
                    {"WARNING Unknown setting ignored : FLOW_HOLDING_DURATON = 30", kDefaultCount}},
        UnknownCase{"CommentLikeLine",
                    "# collector=10.0.0.1\n",
                    {"WARNING Unknown setting ignored : # collector=10.0.0.1", kDefaultCount}},
        UnknownCase{
            "LastLineWithoutEquals",
            "LOGLEVEL=1\ntrailing words",
            {"CONFIG specifiedLogLevel is : 1", "WARNING Unknown setting ignored : trailing words", kDefaultCount}},
        UnknownCase{"LineWithoutEqualsJoinsAnUnknownKey",
                    "just a line\nNOTHING=1\n",
                    {"WARNING Unknown setting ignored : just a line\\nNOTHING=1", kDefaultCount}},
        UnknownCase{"ControlBytesEscaped",
                    std::string("A\x01\x7f\tB=\rC\n"),
                    {"WARNING Unknown setting ignored : A\\x01\\x7f\tB=\\rC", kDefaultCount}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Every setting has a range and a form; a value outside them is an ERROR naming key and value,
// and the setting keeps its default.
struct ValueCase {
  const char* name;
  std::string text;
  // Leaves out the default-count record; the test body adds it where it belongs, which keeps the
  // rows short.
  std::vector<std::string> records;
  // Looks at the stored value. The record alone would not show whether a refused value had been
  // written to the settings anyway.
  std::function<bool(const Applied&)> holds;
};

class SettingValueTest : public ::testing::TestWithParam<ValueCase> {};

// Compares the records first and then asks the row's predicate about the stored settings, so a
// failure tells which of the two went wrong.
TEST_P(SettingValueTest, GivesTheRecordAndTheSetting) {
  const Applied a = apply(GetParam().text);
  std::vector<std::string> expected = GetParam().records;
  // Decides whether the default-count record is due. A row without ANALYSER_THREADS_COUNT always
  // gets it. A row with the key gets it only if the reader logged it, as for a refused 2147483647;
  // a count at the limit is accepted and gets none. The second half calls back(), which needs at
  // least one record, and is evaluated only for rows that hold the key.
  if (GetParam().text.find("ANALYSER_THREADS_COUNT=") == std::string::npos ||
      a.records.back().find("Didn't receive") != std::string::npos) {
    expected.emplace_back(kDefaultCount);
  }
  EXPECT_EQ(a.records, expected);
  EXPECT_TRUE(GetParam().holds(a));
}

// Builds a list such as "0,1,2" with the given number of entries. The remainder keeps each number
// within 0 to 255: the 257th entry is 256 % 256 = 0. A list of 257 is therefore refused for its
// length and not because one of its numbers is bad.
std::string skipList(int entries) {
  std::string list;
  for (int i = 0; i < entries; ++i) {
    // The comma goes in front of each entry but the first, so the list does not end in one. The
    // row that wants a trailing comma adds it itself.
    if (i > 0) list.push_back(',');
    list.append(std::to_string(i % 256));
  }
  return list;
}

// Takes the place of a numeric range in the refusal records for KRT_IP.
constexpr const char* kCollectorForm = "IPv4 or IPv6 collectors, each with an optional port, comma-separated";

// Used when a value has a readable form but is not allowed. LOG_SIZE, "from 1 to 4096 MB" and 4097
// give "ERROR Invalid value for LOG_SIZE (from 1 to 4096 MB), keeping the default. Value is :
// 4097".
std::string rangeError(const char* key, const char* range, const std::string& value) {
  return std::string("ERROR Invalid value for ") + key + " (" + range + "), keeping the default. Value is : " + value;
}

// Used when the text is no decimal number at all, such as "7abc", "0x10", a lone minus sign or
// nothing. A proper number that is too large, however many digits it has, gets the range error
// instead.
std::string numberError(const char* key, const std::string& value) {
  return std::string("ERROR Invalid number for ") + key + ", keeping the default. Value is : " + value;
}

// Gives the rows a default to compare with where they do not spell out the number, so changing the
// default flow budget or export rate does not break those rows.
const RunSettings kDefaults;

// Numeric rows sit on or just past an edge: 60 is accepted for CAPTURE_PERIOD and 61 refused.
// Logged values are cut to 256 characters plus "...", so 4000 nines or a 913-character skip list
// cannot flood the log, while an accepted skip list is stored whole. A comma after 256 entries
// does not count as a 257th. One usable collector is enough for KRT_IP, and the text is then kept
// unchanged, "nowhere" included. A refused value leaves an earlier accepted one in place, as with
// ipfix followed by v10.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingValueTest,
    ::testing::Values(
        ValueCase{"CapturePeriodZero",
                  "CAPTURE_PERIOD=0\n",
                  {rangeError("CAPTURE_PERIOD", "from 1 to 60 s", "0")},
                  [](const Applied& a) { return a.settings.capturePeriod == 1; }},
        ValueCase{"CapturePeriodNegative",
                  "CAPTURE_PERIOD=-1\n",
                  {rangeError("CAPTURE_PERIOD", "from 1 to 60 s", "-1")},
                  [](const Applied& a) { return a.settings.capturePeriod == 1; }},
        ValueCase{"CapturePeriodAboveRange",
                  "CAPTURE_PERIOD=61\n",
                  {rangeError("CAPTURE_PERIOD", "from 1 to 60 s", "61")},
                  [](const Applied& a) { return a.settings.capturePeriod == 1; }},
        ValueCase{"CapturePeriodTop",
                  "CAPTURE_PERIOD=60\n",
                  {"CONFIG Capture period for producer is : 60s."},
                  [](const Applied& a) { return a.settings.capturePeriod == 60; }},
        ValueCase{"AnalyserCountHuge",
                  "ANALYSER_THREADS_COUNT=2147483647\n",
                  {analyserCountError("2147483647")},
                  [](const Applied& a) { return a.settings.analyserThreadCount == 10; }},
        ValueCase{"AnalyserCountAboveLimit",
                  "ANALYSER_THREADS_COUNT=" + std::to_string(kAnalyserLimit + 1) + "\n",
                  {analyserCountError(std::to_string(kAnalyserLimit + 1))},
                  [](const Applied& a) { return a.settings.analyserThreadCount == 10; }},
        ValueCase{"AnalyserCountAtLimit",
                  "ANALYSER_THREADS_COUNT=" + std::to_string(kAnalyserLimit) + "\n",
                  {"CONFIG Analyser thread count is : " + std::to_string(kAnalyserLimit)},
                  [](const Applied& a) { return a.settings.analyserThreadCount == kAnalyserLimit; }},
        ValueCase{"LogSizeAboveRange",
                  "LOG_SIZE=4097\n",
                  {rangeError("LOG_SIZE", "from 1 to 4096 MB", "4097")},
                  [](const Applied& a) { return a.outcome.maxLogFileSize == 0; }},
        ValueCase{"HoldingAboveRange",
                  "FLOW_HOLDING_DURATION=3601\n",
                  {rangeError("FLOW_HOLDING_DURATION", "from 1 to 3600 s", "3601")},
                  [](const Applied& a) { return a.settings.flowHoldingDuration == 60; }},
        ValueCase{"LogLevelAboveRange",
                  "LOGLEVEL=6\n",
                  {rangeError("LOGLEVEL", "from 0 to 5", "6")},
                  [](const Applied& a) { return a.settings.specifiedLogLevel == 0; }},
        ValueCase{"TrialPacketsZero",
                  "PACKETS=0\n",
                  {rangeError("PACKETS", "from 1 to 10000000", "0")},
                  [](const Applied& a) { return a.settings.TestPacketsCount == 10000000; }},
        ValueCase{"FlowBudgetAboveRange",
                  "MAX_FLOWS=100000001\n",
                  {rangeError("MAX_FLOWS", "from 0 to 100000000", "100000001")},
                  [](const Applied& a) { return a.settings.maxFlows == kDefaults.maxFlows; }},
        ValueCase{"ExportRateAboveRange",
                  "EXPORT_RATE=1000001\n",
                  {rangeError("EXPORT_RATE", "from 0 to 1000000", "1000001")},
                  [](const Applied& a) { return a.settings.exportRate == kDefaults.exportRate; }},
        ValueCase{"HexNumber",
                  "SOURCE_ID=0x10\n",
                  {numberError("SOURCE_ID", "0x10")},
                  [](const Applied& a) { return a.settings.exportSourceId == 300; }},
        ValueCase{"NumberWithSuffix",
                  "SOURCE_ID=7abc\n",
                  {numberError("SOURCE_ID", "7abc")},
                  [](const Applied& a) { return a.settings.exportSourceId == 300; }},
        ValueCase{"NumberWithBlankInside",
                  "LISTENER_PORT=20 55\n",
                  {numberError("LISTENER_PORT", "20 55")},
                  [](const Applied& a) { return a.settings.listenerPort == 9996; }},
        ValueCase{"SignOnly",
                  "LISTENER_PORT=-\n",
                  {numberError("LISTENER_PORT", "-")},
                  [](const Applied& a) { return a.settings.listenerPort == 9996; }},
        ValueCase{"EmptyNumber",
                  "LISTENER_PORT=  \n",
                  {numberError("LISTENER_PORT", "")},
                  [](const Applied& a) { return a.settings.listenerPort == 9996; }},
        ValueCase{"ManyDigits",
                  "LISTENER_PORT=" + std::string(4000, '9') + "\n",
                  {rangeError("LISTENER_PORT", "from 1 to 65535", std::string(256, '9') + "...")},
                  [](const Applied& a) { return a.settings.listenerPort == 9996; }},
        ValueCase{"NumberTrimmed",
                  "SOURCE_ID=\t 16 \t\n",
                  {"CONFIG Export source id is : 16"},
                  [](const Applied& a) { return a.settings.exportSourceId == 16; }},
        ValueCase{"AddressWithBlanksAround",
                  "KRT_IP=  10.0.0.1\t\r\n",
                  {"CONFIG serverIP is : 10.0.0.1"},
                  [](const Applied& a) { return a.settings.serverIP == "10.0.0.1"; }},
        ValueCase{"AddressOfThreeParts",
                  "KRT_IP=1.2.3\n",
                  {rangeError("KRT_IP", kCollectorForm, "1.2.3")},
                  [](const Applied& a) { return a.settings.serverIP.empty(); }},
        ValueCase{"AddressOfFiveParts",
                  "KRT_IP=1.2.3.4.5\n",
                  {rangeError("KRT_IP", kCollectorForm, "1.2.3.4.5")},
                  [](const Applied& a) { return a.settings.serverIP.empty(); }},
        ValueCase{"AddressPartAboveRange",
                  "KRT_IP=256.1.1.1\n",
                  {rangeError("KRT_IP", kCollectorForm, "256.1.1.1")},
                  [](const Applied& a) { return a.settings.serverIP.empty(); }},
        ValueCase{"AddressWithLeadingZero",
                  "KRT_IP=10.0.0.01\n",
                  {rangeError("KRT_IP", kCollectorForm, "10.0.0.01")},
                  [](const Applied& a) { return a.settings.serverIP.empty(); }},
        ValueCase{"AddressWithText",
                  "KRT_IP=10.0.0.1 # collector\n",
                  {rangeError("KRT_IP", kCollectorForm, "10.0.0.1 # collector")},
                  [](const Applied& a) { return a.settings.serverIP.empty(); }},
        ValueCase{"AddressName",
                  "KRT_IP=collector.example\n",
                  {rangeError("KRT_IP", kCollectorForm, "collector.example")},
                  [](const Applied& a) { return a.settings.serverIP.empty(); }},
        ValueCase{"ExportFormatIpfix",
                  "EXPORT_FORMAT=ipfix\n",
                  {"CONFIG Export format is : ipfix"},
                  [](const Applied& a) { return a.settings.exportFormat == ExportFormat::Ipfix; }},
        ValueCase{"ExportFormatUnknownKeepsNetflow9",
                  "EXPORT_FORMAT=ipfix\nEXPORT_FORMAT=v10\n",
                  {"CONFIG Export format is : ipfix", rangeError("EXPORT_FORMAT", "netflow9 or ipfix", "v10")},
                  [](const Applied& a) { return a.settings.exportFormat == ExportFormat::Ipfix; }},
        ValueCase{"ExportFormatUnknownIsNetflow9",
                  "EXPORT_FORMAT=IPFIX\n",
                  {rangeError("EXPORT_FORMAT", "netflow9 or ipfix", "IPFIX")},
                  [](const Applied& a) { return a.settings.exportFormat == ExportFormat::NetflowV9; }},
        ValueCase{"ListOfCollectors",
                  "KRT_IP=10.0.0.1:2055, [::1]:4739,nowhere\n",
                  {"CONFIG serverIP is : 10.0.0.1:2055, [::1]:4739,nowhere"},
                  [](const Applied& a) { return a.settings.serverIP == "10.0.0.1:2055, [::1]:4739,nowhere"; }},
        ValueCase{"ListWithoutACollector",
                  "KRT_IP=nowhere, 10.0.0.1:0\n",
                  {rangeError("KRT_IP", kCollectorForm, "nowhere, 10.0.0.1:0")},
                  [](const Applied& a) { return a.settings.serverIP.empty(); }},
        ValueCase{"BadAddressKeepsEarlierOne",
                  "KRT_IP=10.0.0.1\nKRT_IP=10.0.0\n",
                  {"CONFIG serverIP is : 10.0.0.1", rangeError("KRT_IP", kCollectorForm, "10.0.0")},
                  [](const Applied& a) { return a.settings.serverIP == "10.0.0.1"; }},
        ValueCase{"NicTrimmed",
                  "SENSOR_NIC= eth0 \n",
                  {"CONFIG NIC is : eth0"},
                  [](const Applied& a) { return a.settings.nicName == "eth0"; }},
        ValueCase{"SkipListAtLimit",
                  "SKIP_PROTOCOLS=" + skipList(256) + ",\n",
                  {"CONFIG skipProtocols is set to : " + skipList(256).substr(0, 256) + "..."},
                  [](const Applied& a) { return a.settings.skipProtocols == skipList(256) + ","; }},
        ValueCase{"SkipListAboveLimit",
                  "SKIP_PROTOCOLS=" + skipList(257) + "\n",
                  {rangeError("SKIP_PROTOCOLS", "at most 256 protocol numbers", skipList(257).substr(0, 256) + "...")},
                  [](const Applied& a) { return a.settings.skipProtocols.empty(); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Repeats several quirk rows, this time looking at the stored values, which the quirk table does
// not compare.
TEST(PropertiesReaderTest, KeepsQuirkValues) {
  EXPECT_EQ(apply("#DEBUG=false\n").settings.debugMode, true);
  EXPECT_EQ(apply("KRT_IP = 10.0.0.1\n").settings.serverIP, "10.0.0.1");
  // The unknown key a=1 in front does not disturb what follows. SENSOR_NIC and QVT_NIC write the
  // same setting, so the later line decides.
  EXPECT_EQ(apply("a=1\nSENSOR_NIC=eth0\nQVT_NIC=eth9\n").settings.nicName, "eth9");
  EXPECT_EQ(apply("ANALYSER_THREADS_COUNT=3\nANALYSER_THREADS_COUNT=5\n").settings.analyserThreadCount, 5);
  EXPECT_EQ(apply("LISTENER_PORT= 2055 \n").settings.listenerPort, 2055);
  EXPECT_EQ(apply("LISTENER_PORT= 2055x\n").settings.listenerPort, 9996);
  // The lowest 32-bit value has to be refused by the range check like any other negative port,
  // without wrapping into a valid one.
  EXPECT_EQ(apply("LISTENER_PORT=-2147483648\n").settings.listenerPort, 9996);
  EXPECT_EQ(apply("LISTENER_PORT=70000\n").settings.listenerPort, 9996);
  EXPECT_EQ(apply("FLOW_HOLDING_DURATION=0\n").settings.flowHoldingDuration, 60);
  EXPECT_EQ(apply("ANALYSER_THREADS_COUNT=0\n").settings.analyserThreadCount, 10);
  EXPECT_EQ(apply("FLOW_HOLDING_DURATION=abc\n").settings.flowHoldingDuration, 60);
  EXPECT_EQ(apply("ANALYSER_THREADS_COUNT=-3\n").settings.analyserThreadCount, 10);
  // 0 would mean no limit on flows, so a refused budget has to end at the default of 2,000,000 and
  // not at 0.
  EXPECT_EQ(apply("MAX_FLOWS=-1\n").settings.maxFlows, 2'000'000);
  EXPECT_EQ(apply("MAX_FLOWS=lots\n").settings.maxFlows, 2'000'000);
  EXPECT_EQ(apply("").settings.maxFlows, 2'000'000);
}

// Keys are recognised by containment: a key word inside another would take the other's keys.
TEST(PropertiesReaderTest, NoKeyWordContainsAnother) {
  // The list is kept by hand. A key word takes part in the check only if it is listed here, so add
  // new ones.
  const std::vector<std::string> words = {"LOG_SIZE",
                                          "FLOW_HOLDING_DURATION",
                                          "ANALYSER_THREADS_COUNT",
                                          "CAPTURE_PERIOD",
                                          "LOGLEVEL",
                                          "PACKETS",
                                          "SENSOR_NIC",
                                          "SKIP_PROTOCOLS",
                                          "QVT_NIC",
                                          "KRT_IP",
                                          "LISTENER_PORT",
                                          "DEBUG",
                                          "MAX_FLOWS",
                                          "EXPORT_RATE",
                                          "SOURCE_ID",
                                          "NETFLOW_FIELDS",
                                          "EXPORT_OPTIONS",
                                          "TEMPLATE_REFRESH"};
  for (const std::string& word : words) {
    for (const std::string& other : words) {
      // Compares addresses, not text, so that a word skips only itself. A word listed twice by
      // mistake would still be reported, since find returns 0 for the copy.
      if (&word != &other) {
        EXPECT_EQ(word.find(other), std::string::npos) << other << " in " << word;
      }
    }
  }
}

TEST(PropertiesReaderTest, ComputesLargeLogSizesWithoutOverflow) {
  // 2048 MB is 2147483648 bytes, one more than a signed 32-bit number holds, and 4096 MB is
  // 4294967296, one more than an unsigned one holds. The multiplication therefore has to be done
  // in 64 bits.
  EXPECT_EQ(apply("LOG_SIZE=2048\n").outcome.maxLogFileSize, 2048ull * 1048576ull);
  EXPECT_EQ(apply("LOG_SIZE=4096\n").outcome.maxLogFileSize, 4096ull * 1048576ull);
  // This value fits 32 bits but is far above 4096 MB, so it is refused and the size stays 0.
  EXPECT_EQ(apply("LOG_SIZE=2147483647\n").outcome.maxLogFileSize, 0u);
}

// Passing means mainly that each text is read to its end without a crash. Beyond that, each run
// has to leave at least one record.
TEST(PropertiesReaderTest, SurvivesHostileText) {
  std::string binary;
  // 37 is odd, so i * 37 % 256 runs through all 256 byte values before repeating. The 4096 bytes
  // hold each value 16 times, among them zero bytes, '=' and line feeds.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i * 37 % 256));
  // The length has to be given, since a string built from the bare literal would end at the first
  // zero byte, after "LOG". 16 is the 15 characters written plus the literal's closing zero.
  const std::string nulls("LOG\0SIZE=\0\0\n\0=\0", 16);
  const std::string hugeLine = "SENSOR_NIC=" + std::string(1 << 20, 'x');
  for (const std::string& text : {binary, nulls, hugeLine, std::string(1 << 16, '='), std::string(1 << 16, '\n')}) {
    const Applied a = apply(text);
    EXPECT_FALSE(a.records.empty());
  }
  // The line is more than a million bytes long, beyond the 4096-byte line limit, so it is skipped
  // as a whole and no shortened name is stored.
  EXPECT_TRUE(apply(hugeLine).settings.nicName.empty());
}

TEST(ReadConfigFileTest, ReadsTheFileUnderTheHomeFolder) {
  LogCapture capture;
  // The reader adds conf/sensor/Conf.properties to the home folder by itself, so the file has to
  // be at exactly this place.
  test::writeFile(capture.dir.path() / "conf/sensor/Conf.properties", "SENSOR_NIC=veth0\n");
  RunSettings settings;
  const ConfigOutcome outcome = readConfigFile(capture.dir.home(), settings, *capture.logger);
  EXPECT_TRUE(outcome.fileOpened);
  EXPECT_EQ(settings.nicName, "veth0");
  const auto records = test::levelAndMessage(capture.records());
  // front() needs at least one record, so the test stops here if there is none.
  ASSERT_FALSE(records.empty());
  // The path is logged before anything from the file, so the log shows which file was tried even
  // when reading it fails.
  EXPECT_EQ(records.front(), "CONFIG configFilePath is : " + capture.dir.home() + "conf/sensor/Conf.properties");
}

TEST(ReadConfigFileTest, MissingFileChangesNothingAndSaysSo) {
  LogCapture capture;
  RunSettings settings;
  // A value other than the default shows that a failed read leaves the caller's settings alone and
  // does not reset them.
  settings.nicName = "kept";
  const ConfigOutcome outcome = readConfigFile(capture.dir.home(), settings, *capture.logger);
  EXPECT_FALSE(outcome.fileOpened);
  EXPECT_EQ(settings.nicName, "kept");
  // The default-count record is missing on purpose: with no file to read, the settings are not
  // gone through at all.
  const std::vector<std::string> expected = {
      "CONFIG configFilePath is : " + capture.dir.home() + "conf/sensor/Conf.properties",
      "ERROR Error in reading the configFile, stopping packet capture."};
  EXPECT_EQ(test::levelAndMessage(capture.records()), expected);
}

// The file is read up to 1 MiB and its lines up to 4 KiB; whatever its size, the start stays
// short and the records few, and nothing but the log is written.
struct SizeCase {
  // Also the test's name, with the same limits on its characters as in the tables above.
  const char* name;
  // Writes the file itself instead of returning text, because one row makes a file of 8 GiB that
  // could not reasonably be held in a string.
  std::function<void(const std::filesystem::path& file)> write;
  std::vector<std::string> records;  // after "configFilePath is : "
  // The interface expected after reading. It shows which lines took effect, also where the records
  // are cut or left out.
  std::string nicName;
};

class SettingsFileSizeTest : public ::testing::TestWithParam<SizeCase> {};

// Describes each entry below root by its relative path and its size, or "folder". Two equal
// listings mean that nothing was added, removed, renamed or resized; a change that keeps a file's
// size would not show.
std::vector<std::string> treeListing(const std::filesystem::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    entries.push_back(entry.path().lexically_relative(root).string() + " " +
                      (entry.is_regular_file() ? std::to_string(entry.file_size()) : "folder"));
  }
  // The order in which a directory is walked is unspecified, so two listings can be compared only
  // after sorting.
  std::ranges::sort(entries);
  return entries;
}

TEST_P(SettingsFileSizeTest, ReadsWithinTheBounds) {
  LogCapture capture;
  // The home folder is one level below the capture's folder, which keeps the log out of the
  // listing taken of home.
  const std::filesystem::path home = capture.dir.path() / "home";
  const std::filesystem::path file = home / "conf/sensor/Conf.properties";
  std::filesystem::create_directories(file.parent_path());
  GetParam().write(file);
  // Taken after the settings file is written and before it is read, so that a difference later on
  // can come only from the reading.
  const std::vector<std::string> before = treeListing(home);

  RunSettings settings;
  // The reader appends its relative path directly to this string, so the slash at the end is
  // needed.
  EXPECT_TRUE(readConfigFile(home.string() + "/", settings, *capture.logger).fileOpened);
  EXPECT_EQ(settings.nicName, GetParam().nicName);

  std::vector<std::string> records = test::levelAndMessage(capture.records());
  ASSERT_FALSE(records.empty());
  // Drops the "configFilePath is : " record, which the rows leave out because the path differs
  // from run to run.
  records.erase(records.begin());
  std::vector<std::string> expected = GetParam().records;
  for (std::string& record : expected) {
    // "FILE" in a row stands for the real path, which is known only now. The search is
    // case-sensitive and replaces the first match, so a row should not contain that word in
    // capitals for another purpose.
    const std::size_t at = record.find("FILE");
    if (at != std::string::npos) record.replace(at, 4, home.string() + "/conf/sensor/Conf.properties");
  }
  // None of the size rows sets an analyser count, so the record is added to all of them.
  expected.emplace_back(kDefaultCount);
  EXPECT_EQ(records, expected);
  EXPECT_EQ(treeListing(home), before);
  // The capture's folder holds home and one other entry. A third would mean that reading had
  // written something next to them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(capture.dir.path()), {}), 2);
}

constexpr std::size_t kMiB = 1048576;
// 16 bytes with its line feed; the rows use its length to place it exactly at the limit.
const std::string kNicLine = "SENSOR_NIC=eth7\n";
// Only a warning in effect, although its level is ERROR: the lines within the first 1048576 bytes
// are still applied. FILE is filled in by the test body.
const std::string kTooLarge =
    "ERROR Settings file larger than 1048576 bytes, reading only its lines within the first 1048576 bytes : FILE";

// The first row makes a file of exactly 1048576 bytes, which is not yet too large, and its last
// line still counts. For the line limit, "SENSOR_NIC=" is 11 bytes, so 4085 more make a line of
// exactly 4096; the carriage return after it is not counted, and the name is stored whole though
// logged only up to 256 characters.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SettingsFileSizeTest,
    ::testing::Values(
        SizeCase{"ExactlyOneMebibyte",
                 [](const auto& file) { test::writeFile(file, std::string(kMiB - kNicLine.size(), '\n') + kNicLine); },
                 {"CONFIG NIC is : eth7"},
                 "eth7"},
        SizeCase{"LineCutByTheLimitIsLeftOut",
                 [](const auto& file) {
                   // The first line takes 13 bytes and the line feeds 1048576 - 20, so the
                   // SENSOR_NIC line starts 7 bytes before the limit and only "SENSOR_" falls
                   // inside. A line cut like this is left out without a record of its own, and the
                   // eth9 line lies wholly beyond the limit, so eth1 stays.
                   test::writeFile(file, "QVT_NIC=eth1\n" + std::string(kMiB - 20, '\n') + kNicLine + "QVT_NIC=eth9\n");
                 },
                 {kTooLarge, "CONFIG New NIC is : eth1"},
                 "eth1"},
        SizeCase{"SparseEightGibibytes",
                 [](const auto& file) {
                   test::writeFile(file, kNicLine);
                   // Extends the file to 8 GiB of zero bytes, which takes hardly any disk space
                   // where the file system supports sparse files. The zeros contain no line feed,
                   // so within the limit they form one unfinished line, which is dropped. The cast
                   // matters: 8 << 30 does not fit a 32-bit int.
                   std::filesystem::resize_file(file, std::uintmax_t{8} << 30);
                 },
                 {kTooLarge, "CONFIG NIC is : eth7"},
                 "eth7"},
        SizeCase{"LineAtTheLineLimit",
                 [](const auto& file) { test::writeFile(file, "SENSOR_NIC=" + std::string(4096 - 11, 'n') + "\r\n"); },
                 {"CONFIG NIC is : " + std::string(256, 'n') + "..."},
                 std::string(4096 - 11, 'n')},
        SizeCase{
            "LongerLineSkipped",
            [](const auto& file) {
              // "QVT_NIC=" is 8 bytes, so 4089 more make 4097, one above the line limit. The
              // record shows the first 256 bytes of the line, which are the key and 248 letters.
              // The lines before and after it still apply.
              test::writeFile(file, kNicLine + "QVT_NIC=" + std::string(4096 - 7, 'n') + "\nLOGLEVEL=1\n");
            },
            // Long lines are left out before the pairs are read, so their records come first.
            {"ERROR Setting line longer than 4096 bytes skipped, line 2 : QVT_NIC=" + std::string(256 - 8, 'n') + "...",
             "CONFIG NIC is : eth7", "CONFIG specifiedLogLevel is : 1"},
            "eth7"},
        SizeCase{"ManyUnknownLines",
                 [](const auto& file) {
                   std::string text;
                   // Each line is 4 bytes, 800000 in all, so the file stays below 1 MiB and the
                   // SENSOR_NIC line at its end is still read.
                   for (std::size_t i = 0; i < 200000; ++i) text += "x=" + std::to_string(i % 10) + "\n";
                   test::writeFile(file, text + kNicLine);
                 },
                 [] {
                   std::vector<std::string> records;
                   // The first 1000 records are written out and the rest only counted.
                   for (std::size_t i = 0; i < 1000; ++i) {
                     records.push_back("WARNING Unknown setting ignored : x=" + std::to_string(i % 10));
                   }
                   // 200000 warnings and one record for the interface make 200001; less the 1000
                   // written, 199001 are left out. The interface record is among those, yet the
                   // setting itself has to take effect. The default-count record still follows.
                   records.emplace_back("WARNING Too many settings lines, records left out of the log : 199001");
                   return records;
                 }(),
                 "eth7"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

#if !defined(_WIN32)
// Only a regular file is read: a FIFO would hold the start for ever waiting for a writer, and a
// folder would read as an empty file.
class NotARegularFileTest : public ::testing::TestWithParam<const char*> {};

// The expected records are the same two as for a missing file, so the caller needs no separate
// handling for these kinds.
TEST_P(NotARegularFileTest, IsTreatedAsAFileThatCannotBeRead) {
  LogCapture capture;
  const std::filesystem::path settings = capture.dir.path() / "conf/sensor/Conf.properties";
  std::filesystem::create_directories(settings.parent_path());
  // The parameter is a const char*, and comparing it directly with the literal would compare
  // addresses, hence the string.
  if (std::string(GetParam()) == "Fifo") {
    // mkfifo is a POSIX call, which is why this part is left out on Windows. Nothing ever opens
    // the FIFO for writing, so a reader that opened it in the ordinary blocking way would hang the
    // test instead of failing it.
    ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
  } else {
    std::filesystem::create_directory(settings);
  }
  RunSettings parsed;
  const ConfigOutcome outcome = readConfigFile(capture.dir.home(), parsed, *capture.logger);
  EXPECT_FALSE(outcome.fileOpened);
  const std::vector<std::string> expected = {
      "CONFIG configFilePath is : " + capture.dir.home() + "conf/sensor/Conf.properties",
      "ERROR Error in reading the configFile, stopping packet capture."};
  EXPECT_EQ(test::levelAndMessage(capture.records()), expected);
}

// The parameters serve both as the choice of what to create and as the test names. Any value other
// than "Fifo" creates a folder.
INSTANTIATE_TEST_SUITE_P(Kinds, NotARegularFileTest, ::testing::Values("Fifo", "Folder"),
                         [](const auto& param) { return std::string(param.param); });

// The check for a regular file has to look at the link's target and not at the link itself, or
// settings kept elsewhere and linked into place would be refused.
TEST(ReadConfigFileTest, LinkToARegularFileIsRead) {
  LogCapture capture;
  test::writeFile(capture.dir.path() / "real.properties", "SENSOR_NIC=veth0\n");
  std::filesystem::create_directories(capture.dir.path() / "conf/sensor");
  std::filesystem::create_symlink(capture.dir.path() / "real.properties",
                                  capture.dir.path() / "conf/sensor/Conf.properties");
  RunSettings settings;
  EXPECT_TRUE(readConfigFile(capture.dir.home(), settings, *capture.logger).fileOpened);
  EXPECT_EQ(settings.nicName, "veth0");
}
#endif

#if defined(QVT_EXAMPLE_SETTINGS)  // the build that gives the test the package's files
// The example the package installs: every key word of the README's settings table appears in
// it, and read as the exporter reads it, it sets the defaults and the two values that have none,
// with no warning or error.
TEST(PropertiesReaderTest, TheExampleSettingsFileNamesEveryKeyWordAndSetsTheDefaults) {
  const std::string example = test::readFile(std::string(QVT_SOURCE_DIR) + "/packaging/examples/Conf.properties");
  ASSERT_FALSE(example.empty());
  std::vector<std::string> keyWords;
  bool inSettings = false;
  for (const std::string& line : test::readLines(std::string(QVT_SOURCE_DIR) + "/README.md")) {
    // Each second-level heading decides anew, so the section ends at the next one. A "### "
    // heading does not begin with "## " and leaves the state alone.
    if (line.rfind("## ", 0) == 0) inSettings = line == "## Settings";
    // Only table rows whose first cell starts with a backtick are of interest; the header and the
    // separator row are passed over.
    if (!inSettings || line.rfind("| `", 0) != 0) continue;
    // "| `SENSOR_NIC`, `QVT_NIC` | ...": every word in backticks of the first cell.
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
      const std::size_t close = cell.find('`', open + 1);
      // A backtick without a partner ends the search in this cell.
      if (close == std::string::npos) break;
      keyWords.push_back(cell.substr(open + 1, close - open - 1));
      // Moves to the closing backtick so that the next search starts behind it. Otherwise the
      // closing mark would be taken for an opening one, and the text between two words would be
      // collected as a key word.
      open = close;
    }
  }
  // Guards against a check that passes because it found nothing: if the heading or the form of the
  // table changes, the list comes out too short and the test stops here.
  ASSERT_GE(keyWords.size(), 16u);
  for (const std::string& word : keyWords) EXPECT_NE(example.find(word), std::string::npos) << word;

  const Applied a = apply(example);
  // Warnings and errors begin with another level, so one unknown line or refused value in the
  // example is enough to fail, and the record is printed.
  for (const std::string& record : a.records) EXPECT_EQ(record.rfind("CONFIG ", 0), 0u) << record;
  // Starts from the defaults in the code and changes only the two values below, so a default that
  // changes without the example being updated makes the test fail.
  RunSettings expected;
  expected.nicName = "eth0";
  expected.serverIP = "192.0.2.10";
  EXPECT_EQ(a.settings.nicName, expected.nicName);
  EXPECT_EQ(a.settings.serverIP, expected.serverIP);
  EXPECT_FALSE(a.settings.debugMode);
  EXPECT_EQ(a.settings.flowHoldingDuration, expected.flowHoldingDuration);
  EXPECT_EQ(a.settings.analyserThreadCount, expected.analyserThreadCount);
  EXPECT_EQ(a.settings.capturePeriod, expected.capturePeriod);
  EXPECT_EQ(a.settings.specifiedLogLevel, expected.specifiedLogLevel);
  EXPECT_EQ(a.settings.TestPacketsCount, expected.TestPacketsCount);
  EXPECT_EQ(a.settings.skipProtocols, "");
  EXPECT_EQ(a.settings.listenerPort, expected.listenerPort);
  EXPECT_EQ(a.settings.maxFlows, expected.maxFlows);
  // The log size is part of the outcome, not of RunSettings, so there is no default object to
  // compare with; 10 MB is written out as 10485760 bytes.
  EXPECT_EQ(a.outcome.maxLogFileSize, 10u * 1048576u);
}
#endif

}  // namespace
}  // namespace qvt
