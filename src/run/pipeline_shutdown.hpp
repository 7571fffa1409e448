// The orderly end of a run: each stage of the pipeline ends once the stage before it has ended,
// so that every packet captured before the stop is exported.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qvt {

class PipelineShutdown {
 public:
  using Clock = std::chrono::steady_clock;

  // Start of a run: nothing requested, every stage running.
  void reset() {
    std::lock_guard lock(mutex_);
    requested_.store(false);
    producerFinished_.store(false);
    analysersRunning_.store(0);
  }
  // Before the analysers start: how many will mark themselves finished.
  void expectAnalysers(std::int32_t count) {
    change([&] { analysersRunning_.store(count > 0 ? count : 0); });
  }

  // Any thread, any time; the stages see it at their next wait.
  void request() {
    change([&] { requested_.store(true); });
  }
  bool requested() const { return requested_.load(); }

  // The producer, on every way out of its thread, after it has queued its last batch.
  void markProducerFinished() {
    change([&] { producerFinished_.store(true); });
  }
  bool producerFinished() const { return producerFinished_.load(); }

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
  std::atomic<bool> producerFinished_{false};
  std::atomic<std::int32_t> analysersRunning_{0};
};

}  // namespace qvt
