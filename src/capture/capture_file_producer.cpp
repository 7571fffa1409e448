#include "capture/capture_file_producer.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "capture/capture_handle.hpp"
#include "capture/capture_init.hpp"
#include "capture/classic_capture_reader.hpp"
#include "capture/producer.hpp"
#include "platform/capture_library.hpp"
#include "platform/thread_id.hpp"

namespace qvt {
namespace {

constexpr const char* kFunction = "readCaptureFile";
// Batches queued and not yet taken. The file is read far faster than an analyser fills its
// tables with a batch, so two waiting batches keep every analyser busy: one for the next analyser
// that is done, while the other is read. Each batch more in the ring is memory the run holds,
// up to its bound of bytes, for nothing.
constexpr std::uint64_t kBatchesAhead = 2;
// A replay's batches are smaller than a live run's: an analyser held back at the flow budget
// waits with the batch it is in the middle of, and ten of them hold ten batches for as long as
// the sender takes to give the room back. A live run never waits, and takes larger batches for
// fewer hand-overs.
constexpr std::size_t kReplayBatchPackets = 16384;
// How often a wait on the analysers looks again at how many of them still run: one that ended
// by an exception does not tell the ring.
constexpr std::chrono::milliseconds kAnalyserCheck{50};

// The library reads a file through stdio, one fread per record header and one per record; with
// the default buffer of one file-system block that is a system call every few packets. 64 KiB
// still fits the core's cache, through which every byte passes twice more; far larger buffers
// are slower again.
constexpr std::size_t kReadBuffer = std::size_t{64} << 10;

#if !defined(_WIN32)
// A pipe, a FIFO or a device whose writer may stall, read for the capture library through a
// stream of our own: every read waits at most kPipePoll for data and gives up once a stop is
// requested, so that a stop is never held up by the writer.
constexpr int kPipePollMilliseconds = 100;

struct PolledPipe {
  int descriptor = -1;
  const CaptureHandleSlot* slot = nullptr;
};

ssize_t readPolledPipe(void* cookie, char* buffer, std::size_t size) {
  auto& pipe = *static_cast<PolledPipe*>(cookie);
  for (;;) {
    // A stop ends the file here, as its end would: the packets read so far go on to the export.
    if (pipe.slot->stopRequested()) return 0;
    pollfd ready{pipe.descriptor, POLLIN, 0};
    const int polled = poll(&ready, 1, kPipePollMilliseconds);
    if (polled < 0 && errno != EINTR) return -1;
    // A FIFO that no writer has opened yet has no data and no hang-up: wait for one.
    if (polled <= 0 || (ready.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    const ssize_t got = read(pipe.descriptor, buffer, size);
    if (got >= 0) return got;
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

int closePolledPipe(void* cookie) {
  auto* pipe = static_cast<PolledPipe*>(cookie);
  const int result = close(pipe->descriptor);
  delete pipe;
  return result;
}

std::FILE* openPolledPipe(int descriptor, const CaptureHandleSlot& slot) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags >= 0) fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
  auto* pipe = new PolledPipe{descriptor, &slot};
  const cookie_io_functions_t functions{&readPolledPipe, nullptr, nullptr, &closePolledPipe};
  std::FILE* stream = fopencookie(pipe, "rb", functions);
  if (!stream) {
    close(descriptor);
    delete pipe;
  }
  return stream;
}
#endif

// `buffer` must outlive the handle.
pcap_t* openCaptureFile(const std::string& path, std::vector<char>& buffer, const CaptureHandleSlot& slot,
                        std::string& errorText) {
#if defined(_WIN32)
  // The Windows build resolves only the live capture functions of wpcap.dll.
  (void)path;
  (void)buffer;
  (void)slot;
  errorText = "reading capture files is not available in this build";
  return nullptr;
#else
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  // "-" is standard input, as the capture library names it. Anything else opens at once, also a
  // FIFO that has no writer yet.
  const int descriptor =
      path == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    errorText = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat kind {};
  std::FILE* file = nullptr;
  if (fstat(descriptor, &kind) == 0 && S_ISREG(kind.st_mode)) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    file = fdopen(descriptor, "rb");
    if (!file) close(descriptor);
  } else {
    file = openPolledPipe(descriptor, slot);
  }
  if (!file) {
    errorText = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Before the first read; stdio keeps its own buffer when this one is refused.
  buffer.resize(kReadBuffer);
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
#if defined(__GLIBC__)
  // Only this thread reads the file, through the handle; in a process of many threads stdio would
  // otherwise take the file's lock twice a packet.
  __fsetlocking(file, FSETLOCKING_BYCALLER);
#endif
  pcap_t* handle = pcap_fopen_offline(file, errorBuffer);
  if (!handle) {
    errorText = errorBuffer;
    std::fclose(file);
  }
  return handle;
#endif
}

// How far the analysers have taken the ring, as the ring tells it: a replay's producer waits here
// for room and for its batches to be analysed. A live run never waits for the analysers.
class TakeWatch {
 public:
  explicit TakeWatch(BatchRing& ring) : ring_(ring) { ring_.listenToTakes(&TakeWatch::changed, this); }
  ~TakeWatch() { ring_.listenToTakes(nullptr, nullptr); }
  TakeWatch(const TakeWatch&) = delete;
  TakeWatch& operator=(const TakeWatch&) = delete;
  TakeWatch(TakeWatch&&) = delete;
  TakeWatch& operator=(TakeWatch&&) = delete;

  // Waits until `reached(progress)` holds or `limit` has passed; returns whether it holds.
  template <typename Reached>
  bool waitFor(Reached reached, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return reached(progress_); });
  }

 private:
  // Under the ring's lock: the ring's lock is taken before this one, never after it.
  static void changed(void* context, const BatchRing::TakeProgress& progress) {
    auto& watch = *static_cast<TakeWatch*>(context);
    {
      std::lock_guard lock(watch.mutex_);  // guards progress_
      watch.progress_ = progress;
    }
    watch.changed_.notify_all();
  }

  BatchRing& ring_;
  std::mutex mutex_;                 // guards progress_
  std::condition_variable changed_;  // with mutex_: signalled when progress_ changes
  BatchRing::TakeProgress progress_;
};

// What the replay callback receives: the live producer's state and what the replay adds.
struct ReplayState {
  ReplayState(RunContext& replayRun, CaptureStage& replayCapture)
      : run(replayRun),
        capture(replayCapture),
        producer(replayRun.logger, replayRun.clock.packetTime(), replayCapture.queue, replayRun.settings.capturePeriod),
        batchesAhead(kBatchesAhead),
        takes(replayCapture.ring) {
    producer.batchPackets = kReplayBatchPackets;
  }

  RunContext& run;
  CaptureStage& capture;
  ProducerState<PacketTimeline> producer;
  std::uint64_t batchesAhead;
  TakeWatch takes;
  bool firstPacket = true;
};

// Waits until `reached` holds for the ring, or no analyser is left to make it hold (the batches
// then wait in the ring as they would in a live run).
template <typename Reached>
void waitForAnalysers(ReplayState& replay, Reached reached) {
  const PipelineShutdown& shutdown = replay.run.shutdown;
  while (!replay.takes.waitFor(
      [&](const BatchRing::TakeProgress& progress) { return shutdown.analysersRunning() <= 0 || reached(progress); },
      kAnalyserCheck)) {
  }
}

// A fast file must not outrun the analysers: the ring would overwrite its oldest batch.
void waitForRoom(ReplayState& replay) {
  waitForAnalysers(replay, [&](const BatchRing::TakeProgress& progress) {
    return replay.producer.batchesQueued - progress.batchesTaken < replay.batchesAhead;
  });
}

// Before a cycle: every batch queued so far has been taken, and every analyser has handed its
// tables over and is back for the next batch.
void waitUntilAnalysed(ReplayState& replay) {
  waitForAnalysers(replay, [&](const BatchRing::TakeProgress& progress) {
    return progress.batchesTaken >= replay.producer.batchesQueued &&
           progress.takersInside >= replay.run.shutdown.analysersRunning();
  });
}

// One packet of the file, of the time `seconds` as the library gives it: copied into its batch,
// or kept where it lies in `block`.
void replayPacket(ReplayState& replay, std::int64_t seconds, PacketHeader header, const u_char* bytes,
                  ReadBlock* block) {
  if (replay.firstPacket) {
    // Before the first batch exists; the sender reads it in its cycles, which all come later.
    replay.run.runStartTime = seconds - 1;
    replay.firstPacket = false;
  }
  PacketTimeline& timeline = replay.run.clock.packetTime();
  const CycleDue due = timeline.passPacket(seconds);
  if (due == CycleDue::BeforePacket) {
    // What came before a jump of packet time is exported before the packet joins a batch.
    try {
      closeCurrentBatch(replay.producer);
    } catch (const std::bad_alloc&) {
      replay.producer.packetsLostToMemory += replay.producer.currentBatch ? replay.producer.currentBatch->size() : 0;
      replay.producer.currentBatch.reset();
    }
    timeline.batchQueued();
    waitUntilAnalysed(replay);
    timeline.runCycle();
  }
  const std::uint64_t queuedBefore = replay.producer.batchesQueued;
  deliverPacket(replay.producer, header, bytes, block);
  replay.capture.source.packetsRead.store(replay.producer.deliveredPackets, std::memory_order_relaxed);
  if (replay.producer.batchesQueued != queuedBefore) {
    timeline.batchQueued();
    waitForRoom(replay);
  }
  // The packet that passed the interval belongs to the batch it may have closed, as in a live
  // run, and that batch to this cycle.
  if (due == CycleDue::WithPacket) {
    waitUntilAnalysed(replay);
    timeline.runCycle();
  }
}

void onReplayPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  replayPacket(*reinterpret_cast<ReplayState*>(user), static_cast<std::int64_t>(header->ts.tv_sec),
               packetHeaderOf(*header), bytes, nullptr);
}

// Why a replay ends when nothing else ended it first.
RunEnd endOf(const PacketSource& source) {
  switch (source.outcome) {
    case ReplayOutcome::ReadToEnd:
      return {RunEndKind::EndOfPackets, "the capture file was read to its end."};
    case ReplayOutcome::CutShort:
      return {RunEndKind::EndOfPackets, "the capture file could not be read to its end : " + source.errorText};
    case ReplayOutcome::Unreadable:
      return RunEnd::failed("the capture file cannot be replayed : " + source.errorText);
    case ReplayOutcome::Stopped:
    case ReplayOutcome::NotRun:
      break;
  }
  return RunEnd::stopRequested();
}

// Every way out of the producer thread: what was read reaches the queue, the orderly stop is
// requested, then the dispatcher may finish.
class ReplayExit {
 public:
  explicit ReplayExit(ReplayState& replay) : replay_(replay) {}
  ~ReplayExit() {
    ProducerState<PacketTimeline>& state = replay_.producer;
    try {
      closeCurrentBatch(state);
    } catch (const std::bad_alloc&) {
      state.packetsLostToMemory += state.currentBatch ? state.currentBatch->size() : 0;
    }
    reportMemoryLosses(state);
    replay_.run.ledger.packetsCaptured.store(state.deliveredPackets);
    replay_.capture.source.packetsLostToMemory = state.packetsLostToMemoryReported + state.packetsLostToMemory;
    replay_.run.shutdown.request(endOf(replay_.capture.source));
    replay_.run.shutdown.markProducerFinished();
    replay_.run.clock.packetTime().producerEnded();
  }
  ReplayExit(const ReplayExit&) = delete;
  ReplayExit& operator=(const ReplayExit&) = delete;

 private:
  ReplayState& replay_;
};

class HandleCloser {
 public:
  explicit HandleCloser(CaptureHandleSlot& slot) : slot_(slot) {}
  ~HandleCloser() { slot_.publish(nullptr); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  CaptureHandleSlot& slot_;
};

// Once the file is open and its filter set: a stop that came meanwhile ends the replay with
// nothing read; otherwise the run learns that packets come. False when stopped.
bool startReadingPackets(RunContext& run, CaptureStage& capture) {
  if (capture.captureHandle.stopRequested()) {
    capture.source.outcome = ReplayOutcome::Stopped;
    return false;
  }
  QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", "capturePkt", "Packet capture started.");
  run.captureStarted.store(true);
  return true;
}

#if !defined(_WIN32)
// A regular file whose header our own reader knows, open for it; -1 for anything else, which the
// capture library reads (pcapng, other versions and link types, standard input, pipes, devices).
// A skip filter needs the library's filter machine, so such a replay is the library's as well.
int openClassicCaptureFile(const PacketSource& source, const RunSettings& settings,
                           std::uint8_t (&header)[ClassicCaptureReader::kFileHeaderSize]) {
  if (source.captureFile == "-" || !settings.skipProtocols.empty()) return -1;
  // Asked before any open: opening a FIFO to look at it, then closing it, would let its writer
  // start and meet a pipe without a reader.
  struct stat kind {};
  if (stat(source.captureFile.c_str(), &kind) != 0 || !S_ISREG(kind.st_mode)) return -1;
  const int descriptor = open(source.captureFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return -1;
  if (fstat(descriptor, &kind) == 0 && S_ISREG(kind.st_mode) &&
      pread(descriptor, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      ClassicCaptureReader::knows(header, sizeof header) && lseek(descriptor, sizeof header, SEEK_SET) >= 0) {
    return descriptor;
  }
  close(descriptor);
  return -1;
}

std::ptrdiff_t readDescriptorAt(void* context, std::uint8_t* into, std::size_t size, std::uint64_t offset) {
  const std::uint64_t at = offset + ClassicCaptureReader::kFileHeaderSize;
  if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  return pread(*static_cast<const int*>(context), into, size, static_cast<off_t>(at));
}

// The replay of a classic file through our own block reader: the same records and outcomes as
// the library's path. The batches take the packets where they lie in the reader's blocks.
void readClassicFile(RunContext& run, CaptureStage& capture, ReplayState& replay, int descriptor,
                     const std::uint8_t* fileHeader) {
  PacketSource& source = capture.source;
  struct Closer {
    int descriptor;
    ~Closer() { close(descriptor); }
  } const closer{descriptor};
  int readFrom = descriptor;
  // The kernel's copy of the file into the next blocks overlaps the work on the packets before,
  // on threads of the reader's own.
  ClassicCaptureReader reader(fileHeader, &readDescriptorAt, &readFrom, ReadAhead::OnThreads);
  QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", kFunction, "Capture file opened : ", source.captureFile);
  // Only a replay without protocols to skip comes here: this records that, as the library's path does.
  installSkipFilter(run.logger, nullptr, run.settings.skipProtocols);
  if (!startReadingPackets(run, capture)) return;
  pcap_pkthdr header{};
  const u_char* bytes = nullptr;
  ClassicCaptureReader::Next next = ClassicCaptureReader::Next::Packet;
  while (!capture.captureHandle.stopRequested() &&
         (next = reader.next(header, bytes)) == ClassicCaptureReader::Next::Packet) {
    replayPacket(replay, static_cast<std::int64_t>(header.ts.tv_sec), packetHeaderOf(header), bytes, &reader.block());
  }
  const std::uint64_t packetsRead = replay.producer.deliveredPackets;
  if (capture.captureHandle.stopRequested()) {
    source.outcome = ReplayOutcome::Stopped;
    QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", kFunction, "Replay stopped, packets read : ", packetsRead);
  } else if (next == ClassicCaptureReader::Next::Damaged) {
    source.outcome = ReplayOutcome::CutShort;
    source.errorText = reader.errorText();
    QVT_LOG(run.logger, LogLevel::Error, "PRODUCER", kFunction,
            "The capture file could not be read to its end, packets read : ", packetsRead,
            ", error is : ", source.errorText);
  } else {
    source.outcome = ReplayOutcome::ReadToEnd;
    QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", kFunction, "End of the capture file, packets read : ", packetsRead);
  }
}
#endif

void readPackets(RunContext& run, CaptureStage& capture, ReplayState& replay) {
  PacketSource& source = capture.source;
  const platform::CaptureLibraryLoad library = platform::loadCaptureLibrary();
  if (!library.loaded) {
    QVT_LOG(run.logger, LogLevel::Error, "PRODUCER", kFunction,
            "Unable to load the packet capture library : ", library.failure);
    source.outcome = ReplayOutcome::Unreadable;
    source.errorText = "the packet capture library cannot be loaded : " + library.failure;
    return;
  }
#if !defined(_WIN32)
  std::uint8_t fileHeader[ClassicCaptureReader::kFileHeaderSize] = {};
  const int classic = openClassicCaptureFile(source, run.settings, fileHeader);
  if (classic >= 0) {
    readClassicFile(run, capture, replay, classic, fileHeader);
    return;
  }
#endif
  std::string errorText;
  std::vector<char> readBuffer;
  pcap_t* handle = openCaptureFile(source.captureFile, readBuffer, capture.captureHandle, errorText);
  if (!handle && capture.captureHandle.stopRequested()) {
    // Stopped while waiting for the file's header from a pipe.
    source.outcome = ReplayOutcome::Stopped;
    QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", kFunction, "Replay stopped, packets read : ", 0);
    return;
  }
  if (!handle) {
    QVT_LOG(run.logger, LogLevel::Error, "PRODUCER", kFunction,
            "Unable to read the capture file : ", source.captureFile, ", error buffer is : ", errorText);
    source.outcome = ReplayOutcome::Unreadable;
    source.errorText = errorText;
    return;
  }
  // Published so that a stop request breaks the loop; closed once the loop is over, before the
  // read buffer goes.
  capture.captureHandle.publish(handle);
  const HandleCloser closer(capture.captureHandle);
  QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", kFunction, "Capture file opened : ", source.captureFile);
  std::string linkTypeName;
  if (!isEthernetCapture(run.logger, handle, linkTypeName)) {
    source.outcome = ReplayOutcome::Unreadable;
    source.errorText = "its link type is not Ethernet : " + linkTypeName;
    return;
  }
  installSkipFilter(run.logger, handle, run.settings.skipProtocols);
  if (!startReadingPackets(run, capture)) return;

  const int result = pcap_loop(handle, -1, &onReplayPacket, reinterpret_cast<u_char*>(&replay));
  const std::uint64_t packetsRead = replay.producer.deliveredPackets;
  // A stop that came while a pipe was being waited for ends the read like the end of the file.
  if (result == PCAP_ERROR_BREAK || capture.captureHandle.stopRequested()) {
    source.outcome = ReplayOutcome::Stopped;
    QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", kFunction, "Replay stopped, packets read : ", packetsRead);
  } else if (result == PCAP_ERROR) {
    source.outcome = ReplayOutcome::CutShort;
    source.errorText = pcap_geterr(handle);
    QVT_LOG(run.logger, LogLevel::Error, "PRODUCER", kFunction,
            "The capture file could not be read to its end, packets read : ", packetsRead,
            ", error is : ", source.errorText);
  } else {
    source.outcome = ReplayOutcome::ReadToEnd;
    QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", kFunction, "End of the capture file, packets read : ", packetsRead);
  }
}

}  // namespace

void readCaptureFile(RunContext& run, CaptureStage& capture) {
  ReplayState replay(run, capture);
  const ReplayExit exit(replay);
  QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", "startPcap",
          "Producer started with id : ", platform::currentThreadId());
  // The settings could not be read: nothing to replay with.
  if (run.shutdown.stopPacketCapture()) return;
  readPackets(run, capture, replay);
}

}  // namespace qvt
