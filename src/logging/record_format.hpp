// The layout of one log line, everything up to and including the message separator.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "logging/log_level.hpp"

namespace qvt {

// The file name of a source path: the part after its last '/' or '\'.
std::string_view sourceFileName(std::string_view sourcePath);

// "YYYY-mm-dd HH:MM:SS.mmm" in local time into `stamp`; returns its length.
std::size_t formatTimestamp(std::chrono::system_clock::time_point when, char (&stamp)[32]);

// Text of a bounded size on the stack: what the SIGABRT handler formats into, since it must not
// allocate. Text beyond the capacity is cut.
template <std::size_t Capacity>
struct FixedText {
  char data[Capacity];
  std::size_t size = 0;

  void push_back(char c) {
    if (size < Capacity) data[size++] = c;
  }
  void append(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) push_back(text[i]);
  }
  void append(std::size_t count, char c) {
    for (std::size_t i = 0; i < count; ++i) push_back(c);
  }
  std::string_view view() const { return {data, size}; }
};

// Appends "[date time.mmm] | LEVEL | CATEGORY | file->function:line | " with the fixed field
// widths; a field longer than its width is written whole. `Text` is std::string or FixedText.
template <typename Text>
void appendRecordPrefix(Text& out, std::chrono::system_clock::time_point when, std::int32_t level,
                        std::string_view category, std::string_view function, std::string_view sourcePath,
                        std::int32_t line);

// Made once, in record_format.cpp, for these two forms of text.
extern template void appendRecordPrefix(std::string&, std::chrono::system_clock::time_point, std::int32_t,
                                        std::string_view, std::string_view, std::string_view, std::int32_t);
extern template void appendRecordPrefix(FixedText<512>&, std::chrono::system_clock::time_point, std::int32_t,
                                        std::string_view, std::string_view, std::string_view, std::int32_t);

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
