// The properties file: key=value pairs whose keys are recognised by the key word they contain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/run_settings.hpp"
#include "logging/logger.hpp"

namespace qvt {

struct ConfigOutcome {
  bool fileOpened = false;
  // The log size in bytes when the file gave a usable one; the logger applies it.
  std::uint64_t maxLogFileSize = 0;
  bool analyserCountGiven = false;
};

// Applies every recognised pair of the text to the settings, in text order, with one record per
// pair; a non-blank line whose key holds no key word is a WARNING. A carriage return before a
// line feed is not part of the text.
ConfigOutcome applyProperties(std::string_view text, RunSettings& settings, Logger& logger);

// Reads serverHomePath + "conf/sensor/Conf.properties" and applies it. When the file cannot be
// opened, or is not a regular file (a FIFO, a folder), nothing changes and the result says so;
// the caller ends the run.
ConfigOutcome readConfigFile(const std::string& serverHomePath, RunSettings& settings, Logger& logger);

}  // namespace qvt
