// The asynchronous logger: callers format and queue records, one writer thread writes them out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logging/log_level.hpp"
#include "logging/record_format.hpp"
#include "platform/held_folder.hpp"

namespace qvt {

class Logger {
 public:
  static constexpr std::uint64_t kDefaultMaxLogFileSize = 10ull * 1048576ull;

  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens the log for appending. On success the logger logs that it started, becomes the logger
  // of the SIGABRT handler and of the flush at process exit. A failure shows only on stderr, and
  // only with console echo on. The log's folder is held open from here on, its last component
  // never a link, and the file is opened and rotated relative to it: a link or a hard link in
  // place of either is refused (the reason is openFailure()), never followed. A new file is 0644.
  void createLogFileAndQueue(std::string path);

  // Formats one record on the calling thread and queues it. Message values are texts and integers.
  template <typename... Values>
  void log(LogLevel level, std::string_view category, const char* function, const char* sourcePath, std::int32_t line,
           const Values&... values) {
    if (static_cast<std::int32_t>(level) < logLevel.load() || loggingStopped.load()) return;
    std::string record;
    record.reserve(160);
    appendRecordPrefix(record, std::chrono::system_clock::now(), static_cast<std::int32_t>(level), category, function,
                       sourcePath, line);
    (appendLogValue(record, values), ...);
    if (level != LogLevel::Info && level != LogLevel::Config && problemsToStandardError.load()) echoProblem(record);
    enqueue(std::move(record));
  }

  // Starts writerThread running processLogQueue; does nothing when it already runs.
  void startWriter();
  // Lets the writer write out everything queued, then ends it. The file stays open.
  void stopWriter();

  // The writer thread's body: writes records as they come until stopWriter.
  void processLogQueue();
  // Writes out every queued record now, from any thread; used when the process ends.
  void flushLogQueue();

  // The SIGABRT handler of a run: writes out the queue, then hands the signal on to the handler
  // that was installed before (or to the default action: the process ends by the signal, with
  // its core dump), so that an abort of the host keeps its exit status.
  static void signalHandler(int signalNumber);
  // Puts back the SIGABRT handler that was installed before the first run's log was opened; the
  // host's own aborts after the run are then the host's alone. Does nothing when ours is not in.
  static void restoreAbortHandler();

  bool isFileOpen() const;
  std::string_view filePath() const { return logFilePath; }
  // Why the last createLogFileAndQueue opened no file: "the folder ... is a symbolic link, not
  // followed"; empty when it opened one. The caller's thread, after the call.
  const std::string& openFailure() const { return openFailure_; }
  // Whether that was a place someone else may have planted: a link, a hard link, a FIFO.
  bool openRefusedAPlantedEntry() const { return plantedEntry_; }

  std::atomic<std::int32_t> logLevel{0};
  std::atomic<bool> logToConsole{false};
  // A host on a terminal: every WARNING, ERROR and EXCEPTION record also goes to standard error
  // as it is made, whatever the log file and the console echo do.
  std::atomic<bool> problemsToStandardError{false};
  // Read by the writer before every record; a later run may set it while the writer runs.
  std::atomic<std::uint64_t> maxLogFileSize{kDefaultMaxLogFileSize};

  // Set by the SIGABRT handler: from then on every log call returns at once.
  static std::atomic<bool> loggingStopped;

 private:
  void enqueue(std::string&& record);
  static void echoProblem(const std::string& record);
  // Whether a write may close, delete and reopen a full log file. The SIGABRT handler may not:
  // that path allocates, and the aborting thread may be inside the allocator.
  enum class SizeLimit : std::uint8_t { Enforced, Ignored };
  void writeRecord(std::string_view record, SizeLimit sizeLimit = SizeLimit::Enforced);  // caller holds queueMutex
  void noteWriteOutcome(bool failed);                                                    // caller holds queueMutex
  void closeFile();
  bool lockQueueWithin(std::chrono::milliseconds limit);

  // Opens logFileName in logFolder; under queueMutex.
  void openLogFile();

  std::FILE* logFile = nullptr;
  platform::HeldFolder logFolder;  // under queueMutex
  std::string logFileName;         // the last component of logFilePath
  std::string openFailure_;
  bool plantedEntry_ = false;
  bool writeFailing = false;      // the last write to logFile failed; under queueMutex
  mutable std::mutex queueMutex;  // guards logQueue, logFile and every write to it and to the console
  std::condition_variable queueCondition;
  std::deque<std::string> logQueue;
  std::atomic<bool> stopRequested{false};
  std::thread writerThread;
  std::string logFilePath;
  // Thread holding queueMutex, 0 for none: lets the SIGABRT handler tell whether the thread it
  // interrupted is inside the lock, where taking it again would deadlock.
  std::atomic<std::uint64_t> queueOwner{0};
};

}  // namespace qvt

// Logs with the calling source file and line filled in.
#define QVT_LOG(loggerRef, level, category, function, ...) \
  (loggerRef).log(level, category, function, __FILE__, __LINE__, __VA_ARGS__)
