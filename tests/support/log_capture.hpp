// A logger writing to a temporary file, and the records it wrote, for tests that check records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "support/temp_dir.hpp"

namespace qvt::test {

struct LogRecord {
  std::string level;
  std::string category;
  std::string location;  // file->function:line
  std::string function;  // the function part of the location
  std::string message;
};

inline std::string trimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

inline LogRecord parseRecord(const std::string& line) {
  LogRecord record;
  std::size_t at = line.find("] | ");
  if (at == std::string::npos) return record;
  at += 4;
  auto field = [&](std::size_t& from) {
    const std::size_t end = line.find(" | ", from);
    std::string value = line.substr(from, end == std::string::npos ? std::string::npos : end - from);
    from = end == std::string::npos ? line.size() : end + 3;
    return trimRight(value);
  };
  record.level = field(at);
  record.category = field(at);
  record.location = field(at);
  const std::size_t arrow = record.location.find("->");
  const std::size_t colon = record.location.rfind(':');
  if (arrow != std::string::npos && colon != std::string::npos && colon > arrow) {
    record.function = record.location.substr(arrow + 2, colon - arrow - 2);
  }
  record.message = line.substr(at);
  return record;
}

inline LogRecord parseLogLine(const std::string& line) { return parseRecord(line); }

inline std::vector<LogRecord> parseLog(const std::filesystem::path& file) {
  std::vector<LogRecord> records;
  for (const std::string& line : readLines(file)) records.push_back(parseRecord(line));
  return records;
}

// "LEVEL message" for each record, in order: compact enough to compare as a table.
inline std::vector<std::string> levelAndMessage(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const LogRecord& r : records) out.push_back(r.level + " " + r.message);
  return out;
}

class LogCapture {
 public:
  LogCapture() : logger(std::make_unique<Logger>()) {
    logger->createLogFileAndQueue((dir.path() / "QVTLog.log").string());
  }
  // Writes out everything queued and returns the records after the logger's own first one.
  std::vector<LogRecord> records() {
    logger->startWriter();
    logger->stopWriter();
    std::vector<LogRecord> all = parseLog(dir.path() / "QVTLog.log");
    if (!all.empty() && all.front().category == "LOGGER") all.erase(all.begin());
    return all;
  }

  TempDir dir;
  std::unique_ptr<Logger> logger;
};

}  // namespace qvt::test
