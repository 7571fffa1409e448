#include "logging/logger.hpp"

#include <gtest/gtest.h>

#include <thread>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <csignal>
#include <cstdlib>

#include "support/temp_dir.hpp"

namespace qvt {
namespace {

using test::readLines;

// The message: everything after the fourth field separator.
std::string messageOf(const std::string& line) {
  // Adding 3 steps over the separator just found. Only the first four are skipped, so a message
  // that contains " | " itself is returned whole. The line must be a complete record with all four
  // separators.
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) at = line.find(" | ", at) + 3;
  return line.substr(at);
}

std::vector<std::string> messagesIn(const std::filesystem::path& file) {
  std::vector<std::string> messages;
  for (const std::string& line : readLines(file)) messages.push_back(messageOf(line));
  return messages;
}

// How an abort ends the process once the handler has handed it on to the default action: by the
// signal on POSIX, with status 3 on Windows.
bool endedByAbort(int status) {
#if defined(_WIN32)
  return status == 3;
#else
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
#endif
}

#if !defined(_WIN32)
// An abort that ends the process by the signal leaves no core file behind in the tests.
void withoutCoreFile() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}
#else
void withoutCoreFile() {}
#endif

class LoggerTest : public ::testing::Test {
 protected:
  std::filesystem::path logPath() const { return dir.path() / "QVTLog.log"; }
  // The test framework builds a new fixture for each test, so each one starts with its own folder
  // and no log file.
  test::TempDir dir;
};

TEST_F(LoggerTest, WritesRecordsQueuedBeforeTheWriterInCallOrder) {
  {
    Logger logger;
    logger.createLogFileAndQueue(logPath().string());
    // These wait in the queue until startWriter, behind the record that opening the file has
    // queued, which is why the opening line comes first.
    for (int i = 0; i < 5; ++i) QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "record ", i);
    logger.startWriter();
    QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "after start");
  }
  const std::vector<std::string> expected = {"Logger file opened and logger thread started.",
                                             "record 0",
                                             "record 1",
                                             "record 2",
                                             "record 3",
                                             "record 4",
                                             "after start"};
  EXPECT_EQ(messagesIn(logPath()), expected);
}

TEST_F(LoggerTest, DropsRecordsBelowTheThreshold) {
  {
    Logger logger;
    logger.createLogFileAndQueue(logPath().string());
    // A record passes when its level is at least the threshold: with 2, Info and Warning are
    // dropped, while Error, which equals it, is kept.
    logger.logLevel.store(2);
    logger.startWriter();
    QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "info");
    QVT_LOG(logger, LogLevel::Warning, "MAIN", "f", "warning");
    QVT_LOG(logger, LogLevel::Error, "MAIN", "f", "error");
    QVT_LOG(logger, LogLevel::Exception, "MAIN", "f", "exception");
    QVT_LOG(logger, LogLevel::Config, "MAIN", "f", "config");
    // The threshold applies to records logged from here on. The "config" record logged just before
    // must still reach the file, while the next one at the same level is dropped.
    logger.logLevel.store(5);
    QVT_LOG(logger, LogLevel::Config, "MAIN", "f", "config above threshold 5");
  }
  const std::vector<std::string> expected = {"Logger file opened and logger thread started.", "error", "exception",
                                             "config"};
  EXPECT_EQ(messagesIn(logPath()), expected);
}

TEST_F(LoggerTest, StartsAFreshFileOnceTheSizeLimitIsReached) {
  {
    Logger logger;
    logger.maxLogFileSize = 300;
    logger.createLogFileAndQueue(logPath().string());
    logger.startWriter();
    // Each line is about 190 bytes: the second one crosses the limit, the third starts afresh.
    QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "second");
    QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "third");
  }
  const std::vector<std::string> expected = {"third"};
  EXPECT_EQ(messagesIn(logPath()), expected);
}

#if !defined(_WIN32)
// The log's folder swapped for a link while the run goes on: the size limit deletes and begins
// the file in the folder opened at the start, never in the link's target.
TEST_F(LoggerTest, RotatesInTheFolderItOpenedWhateverIsLinkedInItsPlace) {
  test::TempDir outside;
  test::writeFile(outside.path() / "QVTLog.log", "not the exporter's");
  const std::filesystem::path logs = dir.path() / "logs";
  std::filesystem::create_directories(logs);
  {
    Logger logger;
    logger.maxLogFileSize = 300;
    logger.createLogFileAndQueue((logs / "QVTLog.log").string());
    logger.startWriter();
    QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "second");
    logger.stopWriter();
    std::filesystem::rename(logs, dir.path() / "logs.moved");
    std::filesystem::create_directory_symlink(outside.path(), logs);
    logger.startWriter();
    QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "third");
  }
  EXPECT_EQ(test::readFile(outside.path() / "QVTLog.log"), "not the exporter's");
  EXPECT_EQ(messagesIn(dir.path() / "logs.moved/QVTLog.log"), std::vector<std::string>{"third"});
}

// Whatever the umask, a log file the logger makes is 0644; an existing one keeps its mode.
TEST_F(LoggerTest, MakesTheLogFile0644WhateverTheUmask) {
  const mode_t before = umask(0);
  {
    Logger logger;
    logger.createLogFileAndQueue(logPath().string());
  }
  umask(before);
  EXPECT_EQ(std::filesystem::status(logPath()).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}
#endif

TEST_F(LoggerTest, EchoesEveryRecordToStandardOutputWhenAsked) {
  // Capturing has to start before the logger exists and end after it is destroyed, because the
  // echo may come as late as the final emptying of the queue.
  testing::internal::CaptureStdout();
  {
    Logger logger;
    logger.logToConsole.store(true);
    logger.createLogFileAndQueue(logPath().string());
    logger.startWriter();
    QVT_LOG(logger, LogLevel::Warning, "MAIN", "f", "echoed");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("| WARNING         | MAIN            | "), std::string::npos);
  EXPECT_NE(out.find("echoed\n"), std::string::npos);
  EXPECT_EQ(messagesIn(logPath()).back(), "echoed");
}

TEST_F(LoggerTest, ReportsAnUnopenableFileOnlyOnStandardErrorAndStillConsumesRecords) {
  testing::internal::CaptureStderr();
  {
    Logger logger;
    logger.logToConsole.store(true);
    // The folder "missing" does not exist and the logger does not create it, so opening fails.
    logger.createLogFileAndQueue((dir.path() / "missing" / "QVTLog.log").string());
    EXPECT_FALSE(logger.isFileOpen());
    logger.startWriter();
    // Leaving the block must still finish with this record queued and no file to write to.
    QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "goes nowhere");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "LOGGER: Error opening log file.\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

#if !defined(_WIN32)
// A file size limit stands in for a full disk: writes fail while it holds, and succeed once it is
// lifted. The host learns of both on standard error, once each, and later records reach the file.
TEST_F(LoggerTest, ReportsAFailingLogFileOnceOnStandardErrorAndAgainWhenItIsWritten) {
  // The child ignores SIGXFSZ so that a write past the limit fails with an error and does not kill
  // the process. The 200 records far exceed 4096 bytes, and the flush makes them fail before the
  // limit is lifted. Only the soft limit is lowered, so it can be raised again. The pattern is
  // anchored at both ends, so a message printed twice would fail the test.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        Logger logger;
        logger.createLogFileAndQueue(logPath().string());
        limit.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        for (int i = 0; i < 200; ++i) QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "record ", i);
        logger.flushLogQueue();
        limit.rlim_cur = unlimited;
        setrlimit(RLIMIT_FSIZE, &limit);
        QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "after the limit");
        logger.flushLogQueue();
        // The record cut by the limit stays cut; the next one follows it.
        const std::string last = readLines(logPath()).back();
        std::_Exit(last.ends_with(" | after the limit") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^LOGGER: Error writing log file, records are lost : File too large\nLOGGER: Log file written again[.]\n$");
}
#endif

TEST_F(LoggerTest, FlushesTheQueueOnSigabrtThenEndsByTheSignal) {
  EXPECT_EXIT(
      {
        withoutCoreFile();
        Logger logger;
        logger.createLogFileAndQueue(logPath().string());
        // No writer: everything is still queued when the process aborts.
        QVT_LOG(logger, LogLevel::Error, "MAIN", "f", "queued before abort");
        std::abort();
      },
      endedByAbort, "");
  const std::vector<std::string> messages = messagesIn(logPath());
  const std::vector<std::string> expected = {"Logger file opened and logger thread started.", "queued before abort",
                                             "Caught signal 6, flushing logs in queue to file.",
                                             "Killing process since SIGABRT was received."};
  EXPECT_EQ(messages, expected);
}

#if !defined(_WIN32)
int chainedSignal = 0;

// A host's own SIGABRT handler, installed before the run: it has the signal after the flush.
void hostAbortHandler(int signalNumber) {
  chainedSignal = signalNumber;
  _exit(42);
}

TEST_F(LoggerTest, HandsTheSignalOnToTheHandlerInstalledBefore) {
  EXPECT_EXIT(
      {
        std::signal(SIGABRT, &hostAbortHandler);
        Logger logger;
        logger.createLogFileAndQueue(logPath().string());
        QVT_LOG(logger, LogLevel::Error, "MAIN", "f", "queued before abort");
        std::abort();
      },
      ::testing::ExitedWithCode(42), "");
  const std::vector<std::string> expected = {"Logger file opened and logger thread started.", "queued before abort",
                                             "Caught signal 6, flushing logs in queue to file.",
                                             "Killing process since SIGABRT was received."};
  EXPECT_EQ(messagesIn(logPath()), expected);
}

// Once the run has ended the handler before it is back: an abort of the host is the host's,
// with the default action's status and core dump, and nothing of ours runs.
TEST_F(LoggerTest, PutsBackTheHandlerInstalledBeforeWhenTheRunEnds) {
  struct sigaction before {};
  sigaction(SIGABRT, nullptr, &before);
  {
    Logger logger;
    logger.createLogFileAndQueue(logPath().string());
    struct sigaction during {};
    sigaction(SIGABRT, nullptr, &during);
    EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
    Logger::restoreAbortHandler();
  }
  struct sigaction after {};
  sigaction(SIGABRT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);

  EXPECT_EXIT(
      {
        withoutCoreFile();
        Logger logger;
        logger.createLogFileAndQueue(logPath().string());
        Logger::restoreAbortHandler();
        std::abort();
      },
      endedByAbort, "");
  for (const std::string& message : messagesIn(logPath())) EXPECT_EQ(message.find("Caught signal"), std::string::npos);
}
#endif

// Starting a fresh file would allocate inside the handler, on a thread that may be inside the
// allocator: at the handler the limit is not looked at.
TEST_F(LoggerTest, FlushesTheQueueOnSigabrtPastTheSizeLimit) {
  EXPECT_EXIT(
      {
        withoutCoreFile();
        Logger logger;
        logger.maxLogFileSize = 1;
        logger.createLogFileAndQueue(logPath().string());
        QVT_LOG(logger, LogLevel::Error, "MAIN", "f", "queued before abort");
        std::abort();
      },
      endedByAbort, "");
  const std::vector<std::string> expected = {"Logger file opened and logger thread started.", "queued before abort",
                                             "Caught signal 6, flushing logs in queue to file.",
                                             "Killing process since SIGABRT was received."};
  EXPECT_EQ(messagesIn(logPath()), expected);
}

// A later run sets the size limit while the writer of an earlier one still writes.
TEST_F(LoggerTest, SizeLimitMayChangeWhileTheWriterRuns) {
  {
    Logger logger;
    logger.createLogFileAndQueue(logPath().string());
    logger.startWriter();
    std::thread writerOfRecords([&] {
      for (int i = 0; i < 200; ++i) QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "record ", i);
    });
    // The limits run from 1 MiB to 200 MiB, far above what 200 short records need, so the file is
    // never restarted and only the concurrent access is put to the test.
    for (std::uint64_t size = 1; size <= 200; ++size) logger.maxLogFileSize.store(size << 20);
    writerOfRecords.join();
    EXPECT_TRUE(logger.isFileOpen());
  }
  // A single thread logs the records, so their order is fixed and the last one must close the
  // file.
  EXPECT_EQ(messagesIn(logPath()).back(), "record 199");
}

TEST_F(LoggerTest, FlushesTheQueueOnSigabrtWhileTheWriterRuns) {
  EXPECT_EXIT(
      {
        withoutCoreFile();
        Logger logger;
        logger.createLogFileAndQueue(logPath().string());
        logger.startWriter();
        for (int i = 0; i < 2000; ++i) QVT_LOG(logger, LogLevel::Info, "MAIN", "f", "record ", i);
        std::abort();
      },
      endedByAbort, "");
  const std::vector<std::string> messages = messagesIn(logPath());
  ASSERT_EQ(messages.size(), 2003u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(messages[static_cast<std::size_t>(i) + 1], "record " + std::to_string(i));
  EXPECT_EQ(messages[2001], "Caught signal 6, flushing logs in queue to file.");
}

TEST_F(LoggerTest, WritesOutQueuedRecordsWhenTheProcessExits) {
  EXPECT_EXIT(
      {
        // Never destroyed, as the process-wide logger of the library is not.
        auto* logger = new Logger();
        logger->createLogFileAndQueue(logPath().string());
        QVT_LOG(*logger, LogLevel::Info, "MAIN", "f", "queued at exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(messagesIn(logPath()).back(), "queued at exit");
}

TEST_F(LoggerTest, QueuesNothingOnceLoggingHasStopped) {
  {
    Logger logger;
    logger.createLogFileAndQueue(logPath().string());
    // The flag is static and thus shared by all loggers. It must be cleared again, or later tests
    // in the same process would lose their records.
    Logger::loggingStopped.store(true);
    // Config is the highest level, so the threshold cannot be the reason why this record is
    // missing.
    QVT_LOG(logger, LogLevel::Config, "MAIN", "f", "never");
    Logger::loggingStopped.store(false);
    logger.startWriter();
  }
  const std::vector<std::string> expected = {"Logger file opened and logger thread started."};
  EXPECT_EQ(messagesIn(logPath()), expected);
}

}  // namespace
}  // namespace qvt
