#include "logging/record_format.hpp"

#include <ctime>

#include "logging/log_level.hpp"
#include "platform/local_time.hpp"

namespace qvt {
namespace {

void appendPadded(std::string& out, std::string_view field, std::size_t width) {
  out.append(field);
  if (field.size() < width) out.append(width - field.size(), ' ');
}

}  // namespace

std::string_view sourceFileName(std::string_view sourcePath) {
  const std::size_t cut = sourcePath.find_last_of("/\\");
  return cut == std::string_view::npos ? sourcePath : sourcePath.substr(cut + 1);
}

void appendRecordPrefix(std::string& out, std::chrono::system_clock::time_point when, std::int32_t level,
                        std::string_view category, std::string_view function, std::string_view sourcePath,
                        std::int32_t line) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
  const std::tm local = platform::toLocalTime(system_clock::to_time_t(when));
  char stamp[32];
  const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const auto millis = static_cast<int>(((sinceEpoch % 1000) + 1000) % 1000);

  out.push_back('[');
  out.append(stamp, stampLength);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  out.push_back(static_cast<char>('0' + millis / 10 % 10));
  out.push_back(static_cast<char>('0' + millis % 10));
  out.append("] | ");
  appendPadded(out, levelName(level), 15);
  out.append(" | ");
  appendPadded(out, category, 15);
  out.append(" | ");
  std::string location;
  location.append(sourceFileName(sourcePath)).append("->").append(function).push_back(':');
  appendLogValue(location, line);
  appendPadded(out, location, 70);
  out.append(" | ");
}

}  // namespace qvt
