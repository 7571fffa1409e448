// The properties file: key=value pairs whose keys are recognised by the key word they contain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/run_settings.hpp"
#include "logging/logger.hpp"

namespace qvt {

// The bounds of the settings file and of the settings in it (the README's table gives them).
inline constexpr std::size_t kMostSettingsBytes = 1048576;   // read up to here
inline constexpr std::size_t kMostSettingsLineBytes = 4096;  // a longer line is skipped
inline constexpr std::size_t kMostSettingsRecords = 1000;    // records of one file, then a count
inline constexpr std::size_t kMostSkipProtocols = 256;
inline constexpr std::int64_t kMostLogSizeMegabytes = 4096;
inline constexpr std::int64_t kMostFlowHoldingSeconds = 3600;
inline constexpr std::int64_t kMostCapturePeriodSeconds = 60;
inline constexpr std::int64_t kMostFlowBudget = 100'000'000;
inline constexpr std::int64_t kMostExportRate = 1'000'000;
inline constexpr std::int32_t kMostAnalyserThreads = 256;
inline constexpr std::int32_t kAnalyserThreadsPerCore = 16;

// The most analyser threads a run takes: 256, and 16 for each core (a machine that reports no
// count counts as one core, which still allows the default 10).
constexpr std::int32_t analyserThreadLimit(unsigned cores) {
  const std::int64_t perCores = std::int64_t{kAnalyserThreadsPerCore} * (cores == 0 ? 1 : cores);
  return static_cast<std::int32_t>(perCores < kMostAnalyserThreads ? perCores : kMostAnalyserThreads);
}

struct ConfigOutcome {
  bool fileOpened = false;
  // The log size in bytes when the file gave a usable one; the logger applies it.
  std::uint64_t maxLogFileSize = 0;
  bool analyserCountGiven = false;
};

// Applies every recognised pair of the text to the settings, in text order, with one record per
// pair; a non-blank line whose key holds no key word is a WARNING. A carriage return before a
// line feed is not part of the text; blanks around a value are not part of it. Numbers are
// decimal with nothing after them, each within its range; a bad value is an ERROR naming key and
// value, and the setting keeps what it had. Lines longer than 4 KiB are an ERROR and skipped.
ConfigOutcome applyProperties(std::string_view text, RunSettings& settings, Logger& logger);

// Reads serverHomePath + "conf/sensor/Conf.properties" and applies it. When the file cannot be
// opened, or is not a regular file (a FIFO, a folder), nothing changes and the result says so;
// the caller ends the run. Only the first MiB is read: the lines beyond it are left out, with an
// ERROR.
ConfigOutcome readConfigFile(const std::string& serverHomePath, RunSettings& settings, Logger& logger);

}  // namespace qvt
