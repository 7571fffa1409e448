// Levels of a log record; a record is written when its level is at least the logger's threshold.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvt {

enum class LogLevel : std::int32_t { Info = 0, Warning = 1, Error = 2, Exception = 3, Config = 4 };

constexpr std::string_view levelName(std::int32_t level) {
  switch (level) {
    case 0:
      return "INFO";
    case 1:
      return "WARNING";
    case 2:
      return "ERROR";
    case 3:
      return "EXCEPTION";
    case 4:
      return "CONFIG";
    default:
      return "UNKNOWN";
  }
}

}  // namespace qvt
