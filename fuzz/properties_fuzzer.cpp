// The properties text through the settings reader.
//
// Input: the text of a properties file, any bytes.
//
// Besides surviving the text: every setting ends either at its default or at a value the text
// holds, a rejected value never lands, and reading the same text a second time changes nothing
// (every pair sets a value outright, so the last occurrence of a key wins both times).
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "config/properties_reader.hpp"
#include "support/fuzz_check.hpp"
#include "support/fuzz_target.hpp"

namespace qvt::fuzz {
namespace {

bool sameSettings(const RunSettings& a, const RunSettings& b) {
  return a.TestPacketsCount == b.TestPacketsCount && a.debugMode == b.debugMode &&
         a.analyserThreadCount == b.analyserThreadCount && a.capturePeriod == b.capturePeriod &&
         a.flowHoldingDuration == b.flowHoldingDuration && a.skipProtocols == b.skipProtocols &&
         a.listenerPort == b.listenerPort && a.serverIP == b.serverIP && a.nicName == b.nicName &&
         a.specifiedLogLevel == b.specifiedLogLevel;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// A text setting is empty (its default) or one whole value, trimmed: it holds no line feed, does
// not begin or end with a blank, and stands in the text, within the line limit.
void checkTextSetting(const std::string& value, std::string_view text) {
  if (value.empty()) return;
  QVT_FUZZ_CHECK(value.find('\n') == std::string::npos);
  QVT_FUZZ_CHECK(!isBlank(value.front()) && !isBlank(value.back()));
  QVT_FUZZ_CHECK(value.size() <= kMostSettingsLineBytes);
  QVT_FUZZ_CHECK(text.find(value) != std::string_view::npos);
}

}  // namespace

std::vector<Input> inputsFromCapture(const std::vector<CaptureRecord>& /*records*/) { return {}; }

}  // namespace qvt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvt;
  using namespace qvt::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static Logger logger;  // no file: records are formatted, then dropped at the end of the input

  RunSettings settings;
  const ConfigOutcome first = applyProperties(text, settings, logger);
  QVT_FUZZ_CHECK(first.fileOpened);
  // Accepted sizes are whole megabytes within the range, formed in 64 bits.
  QVT_FUZZ_CHECK(first.maxLogFileSize == 0 ||
                 (first.maxLogFileSize % 1048576 == 0 && first.maxLogFileSize >= 1048576 &&
                  first.maxLogFileSize <= static_cast<std::uint64_t>(kMostLogSizeMegabytes) * 1048576));
  // Every number lands within its range, or not at all.
  QVT_FUZZ_CHECK(settings.analyserThreadCount >= 1 && settings.analyserThreadCount <= kMostAnalyserThreads);
  QVT_FUZZ_CHECK(settings.flowHoldingDuration >= 1 && settings.flowHoldingDuration <= kMostFlowHoldingSeconds);
  QVT_FUZZ_CHECK(settings.capturePeriod >= 1 && settings.capturePeriod <= kMostCapturePeriodSeconds);
  QVT_FUZZ_CHECK(settings.listenerPort >= 1 && settings.listenerPort <= 65535);
  QVT_FUZZ_CHECK(settings.specifiedLogLevel >= 0 && settings.specifiedLogLevel <= 5);
  QVT_FUZZ_CHECK(settings.TestPacketsCount >= 1 && settings.TestPacketsCount <= 10000000);
  QVT_FUZZ_CHECK(settings.maxFlows >= 0 && settings.maxFlows <= kMostFlowBudget);
  QVT_FUZZ_CHECK(settings.exportRate >= 0 && settings.exportRate <= kMostExportRate);
  QVT_FUZZ_CHECK(std::count(settings.skipProtocols.begin(), settings.skipProtocols.end(), ',') <=
                 static_cast<std::ptrdiff_t>(kMostSkipProtocols));
  if (!first.analyserCountGiven) QVT_FUZZ_CHECK(settings.analyserThreadCount == 10);
  checkTextSetting(settings.nicName, text);
  checkTextSetting(settings.serverIP, text);
  checkTextSetting(settings.skipProtocols, text);

  const RunSettings once = settings;
  const ConfigOutcome second = applyProperties(text, settings, logger);
  QVT_FUZZ_CHECK(sameSettings(once, settings));
  QVT_FUZZ_CHECK(second.maxLogFileSize == first.maxLogFileSize);
  QVT_FUZZ_CHECK(second.analyserCountGiven == first.analyserCountGiven);
  logger.flushLogQueue();
  return 0;
}
