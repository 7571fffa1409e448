#include "logging/logger.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#if !defined(_WIN32)
#include <pthread.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "platform/file_open.hpp"
#include "platform/thread_id.hpp"

namespace qvt {

std::atomic<bool> Logger::loggingStopped{false};

namespace {

std::atomic<Logger*> activeLogger{nullptr};
std::once_flag exitFlushRegistered;

// The SIGABRT disposition before ours, kept while ours is installed.
std::mutex abortHandlerMutex;  // orders installing against restoring
std::atomic<bool> abortHandlerInstalled{false};
#if defined(_WIN32)
using AbortHandler = void (*)(int);
AbortHandler previousAbortHandler = SIG_DFL;

void installAbortHandler() {
  std::lock_guard lock(abortHandlerMutex);
  if (abortHandlerInstalled.load()) return;
  previousAbortHandler = std::signal(SIGABRT, &Logger::signalHandler);
  if (previousAbortHandler == SIG_ERR) previousAbortHandler = SIG_DFL;
  abortHandlerInstalled.store(true);
}

void putBackPreviousAbortHandler() { std::signal(SIGABRT, previousAbortHandler); }

// After the flush: the handler before ours, or the default action (the CRT ends the process with
// its abort status).
void chainToPreviousAbortHandler(int signalNumber) {
  const AbortHandler previous = previousAbortHandler;
  std::signal(SIGABRT, previous);
  abortHandlerInstalled.store(false);
  if (previous == SIG_IGN) return;
  if (previous == SIG_DFL) {
    std::raise(signalNumber);
    return;
  }
  previous(signalNumber);
}
#else
struct sigaction previousAbortAction {};

void abortAction(int signalNumber, siginfo_t* /*info*/, void* /*context*/) { Logger::signalHandler(signalNumber); }

void installAbortHandler() {
  std::lock_guard lock(abortHandlerMutex);
  if (abortHandlerInstalled.load()) return;
  struct sigaction ours {};
  ours.sa_sigaction = &abortAction;
  ours.sa_flags = SA_SIGINFO;
  sigemptyset(&ours.sa_mask);
  if (sigaction(SIGABRT, &ours, &previousAbortAction) == 0) abortHandlerInstalled.store(true);
}

void putBackPreviousAbortHandler() { sigaction(SIGABRT, &previousAbortAction, nullptr); }

// After the flush: the handler before ours, or the default action, which ends the process by the
// signal (exit status 134 in a shell, and a core dump where the system keeps them).
void chainToPreviousAbortHandler(int signalNumber) {
  const struct sigaction previous = previousAbortAction;
  sigaction(SIGABRT, &previous, nullptr);
  abortHandlerInstalled.store(false);
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) {
      siginfo_t info{};
      info.si_signo = signalNumber;
      previous.sa_sigaction(signalNumber, &info, nullptr);
    }
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler == SIG_DFL) {
    // The signal is blocked while its handler runs: let the raised one through at once.
    sigset_t abortOnly;
    sigemptyset(&abortOnly);
    sigaddset(&abortOnly, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
    raise(signalNumber);
    return;
  }
  previous.sa_handler(signalNumber);
}
#endif

// A Java service may end the process while a run goes on: what was queued still reaches the file.
void flushActiveLoggerAtExit() {
  if (Logger* logger = activeLogger.load()) logger->flushLogQueue();
}

class OwnedQueueLock {
 public:
  OwnedQueueLock(std::mutex& mutex, std::atomic<std::uint64_t>& owner) : lock_(mutex), owner_(owner) {
    owner_.store(platform::currentThreadId());
  }
  ~OwnedQueueLock() { owner_.store(0); }
  OwnedQueueLock(const OwnedQueueLock&) = delete;
  OwnedQueueLock& operator=(const OwnedQueueLock&) = delete;
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::atomic<std::uint64_t>& owner_;
};

}  // namespace

Logger::Logger() { loggingStopped.store(false); }

Logger::~Logger() {
  stopWriter();
  Logger* self = this;
  if (activeLogger.compare_exchange_strong(self, nullptr)) restoreAbortHandler();
  std::lock_guard lock(queueMutex);
  closeFile();
}

void Logger::createLogFileAndQueue(std::string path) {
  {
    std::lock_guard lock(queueMutex);
    stopRequested.store(false);
    logFilePath = std::move(path);
    closeFile();
    openFailure_.clear();
    plantedEntry_ = false;
    std::string folderPath = logFilePath;
    const std::size_t cut = folderPath.find_last_of("/\\");
    logFileName = cut == std::string::npos ? folderPath : folderPath.substr(cut + 1);
    folderPath = cut == std::string::npos ? std::string() : folderPath.substr(0, cut);
    platform::OpenRefusal refusal = platform::OpenRefusal::None;
    logFolder = folderPath.empty() ? platform::HeldFolder::open(folderPath, refusal)
                                   : platform::HeldFolder::openLastComponent(folderPath, refusal);
    if (!logFolder.isOpen()) {
      plantedEntry_ = refusal == platform::OpenRefusal::Link;
      openFailure_ = "the folder " + folderPath + " is " + std::string(platform::refusalText(refusal));
    } else {
      openLogFile();
    }
  }
  if (!isFileOpen()) {
    if (logToConsole.load()) std::cerr << "LOGGER: Error opening log file." << std::endl;
    return;
  }
  log(LogLevel::Info, "LOGGER", "Logger<>::createLogFileAndQueue", __FILE__, __LINE__,
      "Logger file opened and logger thread started.");
  activeLogger.store(this);
  installAbortHandler();
  std::call_once(exitFlushRegistered, [] { std::atexit(flushActiveLoggerAtExit); });
}

void Logger::openLogFile() {
  platform::OpenRefusal refusal = platform::OpenRefusal::None;
  logFile = logFolder.openAppend(logFileName, refusal);
  if (logFile) {
    std::fseek(logFile, 0, SEEK_END);
    return;
  }
  plantedEntry_ = refusal == platform::OpenRefusal::Link || refusal == platform::OpenRefusal::LinkedFile ||
                  refusal == platform::OpenRefusal::NotAFile;
  std::string reason(platform::refusalText(refusal));
  if (refusal == platform::OpenRefusal::SystemError && !logFolder.errorText().empty()) {
    reason += " (" + logFolder.errorText() + ")";
  }
  openFailure_ = "the file " + logFilePath + " is " + reason;
}

bool Logger::isFileOpen() const {
  // The writer closes and reopens the file at its size limit.
  std::lock_guard lock(queueMutex);
  return logFile != nullptr;
}

void Logger::enqueue(std::string&& record) {
  {
    OwnedQueueLock lock(queueMutex, queueOwner);
    logQueue.push_back(std::move(record));
  }
  queueCondition.notify_one();
}

void Logger::startWriter() {
  if (writerThread.joinable()) return;
  stopRequested.store(false);
  writerThread = std::thread([this] { processLogQueue(); });
}

void Logger::stopWriter() {
  {
    std::lock_guard lock(queueMutex);
    stopRequested.store(true);
  }
  queueCondition.notify_all();
  if (writerThread.joinable() && writerThread.get_id() != std::this_thread::get_id()) writerThread.join();
}

void Logger::processLogQueue() {
  OwnedQueueLock guard(queueMutex, queueOwner);
  auto& lock = guard.lock();
  for (;;) {
    while (logQueue.empty()) {
      if (stopRequested.load()) return;
      queueOwner.store(0);
      queueCondition.wait(lock);
      queueOwner.store(platform::currentThreadId());
    }
    // The whole run of queued records is written under the lock; the SIGABRT handler waits for
    // the lock, so the writer hands over between two records once logging has stopped.
    while (!logQueue.empty() && !loggingStopped.load()) {
      writeRecord(logQueue.front());
      logQueue.pop_front();
    }
    if (loggingStopped.load()) return;
    if (stopRequested.load() && logQueue.empty()) return;
    queueOwner.store(0);
    lock.unlock();
    lock.lock();
    queueOwner.store(platform::currentThreadId());
  }
}

void Logger::flushLogQueue() {
  if (!lockQueueWithin(std::chrono::milliseconds(2000))) return;
  std::unique_lock lock(queueMutex, std::adopt_lock);
  queueOwner.store(platform::currentThreadId());
  while (!logQueue.empty()) {
    writeRecord(logQueue.front());
    logQueue.pop_front();
  }
  queueOwner.store(0);
}

bool Logger::lockQueueWithin(std::chrono::milliseconds limit) {
  // The thread that holds the lock may be the one this call interrupted: never wait on it then.
  if (queueOwner.load() == platform::currentThreadId()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!queueMutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Logger::echoProblem(const std::string& record) {
  // One call per line: lines of several threads do not interleave.
  std::fprintf(stderr, "%s\n", record.c_str());
}

void Logger::writeRecord(std::string_view record, SizeLimit sizeLimit) {
  if (logFile && sizeLimit == SizeLimit::Enforced) {
    const long position = std::ftell(logFile);
    // A failed stream reports no position: it counts as full, and reopening clears the failure.
    if (position < 0 || static_cast<std::uint64_t>(position) >= maxLogFileSize.load()) {
      std::fclose(logFile);
      logFile = nullptr;
      // In the folder opened at the start, whatever has been renamed or linked in its place since.
      logFolder.removeFile(logFileName);
      openLogFile();
      if (!logFile && logToConsole.load()) std::cerr << "LOGGER: Error reopening log file." << std::endl;
    }
  }
  if (logFile) {
    std::fwrite(record.data(), 1, record.size(), logFile);
    std::fputc('\n', logFile);
    std::fflush(logFile);
    noteWriteOutcome(std::ferror(logFile) != 0);
  }
  if (logToConsole.load()) {
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

// A full disk or a file size limit would otherwise lose records without a word: the first
// failure of a streak and the first success after it go to standard error, whatever the echo
// setting, since the log itself cannot tell.
void Logger::noteWriteOutcome(bool failed) {
  if (failed) {
    const int error = errno;
    std::clearerr(logFile);
    if (writeFailing) return;
    writeFailing = true;
    std::fprintf(stderr, "LOGGER: Error writing log file, records are lost : %s\n", std::strerror(error));
  } else if (writeFailing) {
    writeFailing = false;
    std::fputs("LOGGER: Log file written again.\n", stderr);
  }
}

void Logger::closeFile() {
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
}

// SIGABRT is raised on the thread that aborts, which may hold queueMutex (inside a log call or
// while writing) or may be racing the writer. The handler therefore only ever writes while it
// holds queueMutex, like the writer does, and takes it with try_lock for a bounded time, never
// when the interrupted thread is the owner: the writer hands the lock over between two records
// once loggingStopped is set, and a logging thread holds it only for one append. If the lock
// cannot be had, the queue is left alone and only the handler's own record is written. The
// handler allocates nothing (the aborting thread may be inside the allocator): its records are
// formatted on the stack and the queue is written out in place, not popped.
void Logger::signalHandler(int signalNumber) {
  Logger* logger = activeLogger.load();
  loggingStopped.store(true);
  FixedText<512> caught;
  appendRecordPrefix(caught, std::chrono::system_clock::now(), static_cast<std::int32_t>(LogLevel::Info), "LOGGER",
                     "Logger<>::signalHandler", __FILE__, __LINE__);
  caught.append("Caught signal ", 14);
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, signalNumber).ptr;
  caught.append(digits, static_cast<std::size_t>(end - digits));
  const std::string_view flushing = ", flushing logs in queue to file.";
  caught.append(flushing.data(), flushing.size());
  if (logger) {
    if (logger->lockQueueWithin(std::chrono::milliseconds(2000))) {
      std::unique_lock lock(logger->queueMutex, std::adopt_lock);
      for (const std::string& record : logger->logQueue) logger->writeRecord(record, SizeLimit::Ignored);
      logger->writeRecord(caught.view(), SizeLimit::Ignored);
      FixedText<512> killing;
      appendRecordPrefix(killing, std::chrono::system_clock::now(), static_cast<std::int32_t>(LogLevel::Info), "LOGGER",
                         "Logger<>::signalHandler", __FILE__, __LINE__);
      const std::string_view text = "Killing process since SIGABRT was received.";
      killing.append(text.data(), text.size());
      logger->writeRecord(killing.view(), SizeLimit::Ignored);
      // Every record is flushed; the descriptor closes with the process (fclose would free).
    } else if (logger->queueOwner.load() == platform::currentThreadId()) {
      // This thread holds the lock itself, so nobody else writes: only the queue is off limits.
      logger->writeRecord(caught.view(), SizeLimit::Ignored);
    }
    activeLogger.store(nullptr);
  }
  // Not exit(): destructors and exit handlers would run inside the handler, on a thread that may
  // hold any lock. Everything of ours is written and flushed by now; the signal goes on to
  // whatever would have had it without us.
  chainToPreviousAbortHandler(signalNumber);
}

void Logger::restoreAbortHandler() {
  std::lock_guard lock(abortHandlerMutex);
  if (!abortHandlerInstalled.load()) return;
  putBackPreviousAbortHandler();
  abortHandlerInstalled.store(false);
}

}  // namespace qvt
