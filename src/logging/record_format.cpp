/*
 * Builds the fixed-column text that precedes a record's message: local time, level, category and
 * source location. The prefix is appended piece by piece to the caller's buffer, so one template
 * serves both a growing string and a fixed stack buffer.
 */
#include "logging/record_format.hpp"

#include <ctime>

#include "platform/local_time.hpp"

namespace qvt {

std::string_view sourceFileName(std::string_view sourcePath) {
  // Both separators count, so "src\a/b.cpp" gives "b.cpp"; a path ending in one gives an empty
  // name.
  const std::size_t cut = sourcePath.find_last_of("/\\");
  return cut == std::string_view::npos ? sourcePath : sourcePath.substr(cut + 1);
}

std::size_t formatTimestamp(std::chrono::system_clock::time_point when, char (&stamp)[32]) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
  const std::tm local = platform::toLocalTime(system_clock::to_time_t(when));
  // Four bytes are held back for the dot and three digits. The stamp gets no terminator after
  // them, so callers must use the returned length.
  std::size_t length = std::strftime(stamp, sizeof stamp - 4, "%Y-%m-%d %H:%M:%S", &local);
  // The remainder of a negative count is negative; adding 1000 keeps the digits valid: -1 gives
  // 999, 1234 gives 234.
  const auto millis = static_cast<int>(((sinceEpoch % 1000) + 1000) % 1000);
  stamp[length++] = '.';
  stamp[length++] = static_cast<char>('0' + millis / 100);
  stamp[length++] = static_cast<char>('0' + millis / 10 % 10);
  stamp[length++] = static_cast<char>('0' + millis % 10);
  return length;
}

template <typename Text>
void appendRecordPrefix(Text& out, std::chrono::system_clock::time_point when, std::int32_t level,
                        std::string_view category, std::string_view function, std::string_view sourcePath,
                        std::int32_t line) {
  // Pads but never cuts: an overlong field pushes later columns right.
  const auto padded = [&out](std::string_view field, std::size_t width) {
    out.append(field.data(), field.size());
    if (field.size() < width) out.append(width - field.size(), ' ');
  };
  char stamp[32];
  out.push_back('[');
  out.append(stamp, formatTimestamp(when, stamp));
  out.append("] | ", 4);
  padded(levelName(level), 15);
  out.append(" | ", 3);
  padded(category, 15);
  out.append(" | ", 3);
  // The longest 32-bit value takes 11 characters, so the conversion cannot run out of room.
  char digits[16];
  const auto lineEnd = std::to_chars(digits, digits + sizeof digits, line).ptr;
  const std::string_view file = sourceFileName(sourcePath);
  // Measured up front because the location is appended in pieces: "a.cpp->run:42" is 5+2+3+1+2 =
  // 13, leaving 57 spaces.
  const std::size_t locationLength = file.size() + 2 + function.size() + 1 + static_cast<std::size_t>(lineEnd - digits);
  out.append(file.data(), file.size());
  out.append("->", 2);
  out.append(function.data(), function.size());
  out.push_back(':');
  out.append(digits, static_cast<std::size_t>(lineEnd - digits));
  if (locationLength < 70) out.append(70 - locationLength, ' ');
  out.append(" | ", 3);
}

// The template body is visible only here, so another text type needs its own instantiation to
// link.
template void appendRecordPrefix(std::string&, std::chrono::system_clock::time_point, std::int32_t, std::string_view,
                                 std::string_view, std::string_view, std::int32_t);
template void appendRecordPrefix(FixedText<512>&, std::chrono::system_clock::time_point, std::int32_t, std::string_view,
                                 std::string_view, std::string_view, std::int32_t);

}  // namespace qvt
