// The orderly end of a run: each stage of the pipeline ends once the stage before it has ended,
// so that every packet captured before the stop is exported. One request starts it, whoever
// makes it (the host's stop, the end of a capture file, a run that cannot capture or cannot go
// on), and it says why. It is the run's one stop signal: every stage reads it here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace qvt {

// Why a run ended (or is ending).
enum class RunEndKind : std::uint8_t {
  NotEnded,       // no run yet, or the run goes on
  StopRequested,  // the host asked for the end
  EndOfPackets,   // a replay read its capture file as far as it could
  CannotCapture,  // the settings cannot be read or the interface cannot be used
  Failed,         // the run could not go on: a thread or the exporter socket could not be had
};

struct RunEnd {
  RunEndKind kind = RunEndKind::NotEnded;
  std::string reason;  // completes "The run ends: "

  static RunEnd stopRequested() { return {RunEndKind::StopRequested, "stop was requested."}; }
  static RunEnd cannotCapture(std::string why) { return {RunEndKind::CannotCapture, std::move(why)}; }
  static RunEnd failed(std::string why) { return {RunEndKind::Failed, std::move(why)}; }

  // An end the host should hear of as a failure.
  bool isFailure() const { return kind == RunEndKind::CannotCapture || kind == RunEndKind::Failed; }
};

class PipelineShutdown {
 public:
  using Clock = std::chrono::steady_clock;

  // Start of a run: nothing requested, every stage running.
  void reset() {
    std::lock_guard lock(mutex_);
    requested_.store(false);
    stopPacketCapture_.store(false);
    producerFinished_.store(false);
    analysersRunning_.store(0);
    exportSocketPending_.store(false);
    end_ = RunEnd{};
  }
  // Before the analysers start: how many will mark themselves finished.
  void expectAnalysers(std::int32_t count) {
    change([&] { analysersRunning_.store(count > 0 ? count : 0); });
  }

  // Any thread, any time; the stages see it at their next wait. The first request's reason is
  // the run's; later ones change nothing, except that a run that cannot capture says so to the
  // stages whatever was requested before.
  void request(RunEnd why = RunEnd::stopRequested()) {
    change([&] {
      if (why.kind == RunEndKind::CannotCapture) stopPacketCapture_.store(true);
      if (end_.kind == RunEndKind::NotEnded) end_ = std::move(why);
      requested_.store(true);
    });
  }
  bool requested() const { return requested_.load(); }
  // The run cannot capture: the stages that look as they start end at once, and the analysers'
  // flow aggregation drops every packet. Set only while the run starts, never cleared in a run.
  // Sequentially consistent by default, as every reader of a stop flag; it publishes nothing else.
  bool stopPacketCapture(std::memory_order order = std::memory_order_seq_cst) const {
    return stopPacketCapture_.load(order);
  }
  // The same, for the flow aggregation, which looks at it for every packet.
  const std::atomic<bool>& stopPacketCaptureFlag() const { return stopPacketCapture_; }
  // Why the run ends: NotEnded until a request was made.
  RunEnd end() {
    std::lock_guard lock(mutex_);
    return end_;
  }

  // The producer, on every way out of its thread, after it has queued its last batch.
  void markProducerFinished() {
    change([&] { producerFinished_.store(true); });
  }
  bool producerFinished() const { return producerFinished_.load(); }

  // The start method, around the opening of the exporter socket after the threads started: the
  // sender's end waits for it, so that a run which ends at once still ends with the sender's
  // record after the socket's, and a last cycle never races the socket it sends through.
  void expectExportSocket() {
    change([&] { exportSocketPending_.store(true); });
  }
  void markExportSocketOpened() {
    change([&] { exportSocketPending_.store(false); });
  }
  bool exportSocketPending() const { return exportSocketPending_.load(); }

  // An analyser, on every way out of its thread.
  void markAnalyserFinished() {
    change([&] { analysersRunning_.fetch_sub(1); });
  }
  bool analysersFinished() const { return analysersRunning_.load() <= 0; }
  // Analysers whose thread has not ended yet, started or not.
  std::int32_t analysersRunning() const { return analysersRunning_.load(); }

  // Wakes every waiter to look at its `done()` again, for a change this class does not know of.
  void wakeWaiters() {
    change([] {});
  }

  // Sleeps until the deadline, or less once `done()` holds; returns `done()`.
  template <typename Done>
  bool waitUntil(Clock::time_point deadline, Done done) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, done);
  }
  template <typename Done>
  void waitFor(Done done) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, done);
  }

 private:
  template <typename Change>
  void change(Change apply) {
    {
      // The change is made under the mutex so that a waiter cannot test the old state and then
      // miss the notification.
      std::lock_guard lock(mutex_);
      apply();
    }
    wake_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> stopPacketCapture_{false};
  std::atomic<bool> producerFinished_{false};
  std::atomic<std::int32_t> analysersRunning_{0};
  std::atomic<bool> exportSocketPending_{false};
  RunEnd end_;  // under mutex_
};

}  // namespace qvt
