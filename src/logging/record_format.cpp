#include "logging/record_format.hpp"

#include <ctime>

#include "platform/local_time.hpp"

namespace qvt {

std::string_view sourceFileName(std::string_view sourcePath) {
  const std::size_t cut = sourcePath.find_last_of("/\\");
  return cut == std::string_view::npos ? sourcePath : sourcePath.substr(cut + 1);
}

std::size_t formatTimestamp(std::chrono::system_clock::time_point when, char (&stamp)[32]) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
  const std::tm local = platform::toLocalTime(system_clock::to_time_t(when));
  std::size_t length = std::strftime(stamp, sizeof stamp - 4, "%Y-%m-%d %H:%M:%S", &local);
  const auto millis = static_cast<int>(((sinceEpoch % 1000) + 1000) % 1000);
  stamp[length++] = '.';
  stamp[length++] = static_cast<char>('0' + millis / 100);
  stamp[length++] = static_cast<char>('0' + millis / 10 % 10);
  stamp[length++] = static_cast<char>('0' + millis % 10);
  return length;
}

}  // namespace qvt
