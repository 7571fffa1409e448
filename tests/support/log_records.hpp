// Questions tests ask of a LogCapture: the records of one category, the function that made a
// record, and waiting for a record that another thread is about to write.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace qvt::test {

// The function of a record's location "file->function:line".
inline std::string functionOf(const LogRecord& record) {
  const std::size_t arrow = record.location.find("->");
  const std::size_t colon = record.location.rfind(':');
  if (arrow == std::string::npos || colon == std::string::npos || colon < arrow) return {};
  return record.location.substr(arrow + 2, colon - arrow - 2);
}

inline std::vector<LogRecord> recordsOf(LogCapture& capture, std::string_view category) {
  std::vector<LogRecord> some;
  for (LogRecord& record : capture.records()) {
    if (record.category == category) some.push_back(std::move(record));
  }
  return some;
}

// True once a record's message holds `text`; false when `limit` passes first. Only one thread
// may read a LogCapture at a time.
inline bool waitForMessage(LogCapture& capture, std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const LogRecord& record : capture.records()) {
      if (record.message.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qvt::test
