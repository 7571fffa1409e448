// The layout of one log line, everything up to and including the message separator.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvt {

// Appends "[date time.mmm] | LEVEL | CATEGORY | file->function:line | " with the fixed field
// widths; a field longer than its width is written whole.
void appendRecordPrefix(std::string& out, std::chrono::system_clock::time_point when, std::int32_t level,
                        std::string_view category, std::string_view function, std::string_view sourcePath,
                        std::int32_t line);

// The file name of a source path: the part after its last '/' or '\'.
std::string_view sourceFileName(std::string_view sourcePath);

// Message values: texts as they are, numbers in plain decimal.
inline void appendLogValue(std::string& out, std::string_view text) { out.append(text); }
inline void appendLogValue(std::string& out, const char* text) { out.append(text ? text : ""); }
inline void appendLogValue(std::string& out, const std::string& text) { out.append(text); }
template <std::integral Number>
requires(!std::same_as<Number, char> && !std::same_as<Number, bool>) void appendLogValue(std::string& out,
                                                                                         Number value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace qvt
