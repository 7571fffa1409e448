// The packets' own time in a replay, and how the threads that wait on time meet in it. The
// producer moves packet time on as it reads packets; the dispatcher drains as soon as a batch is
// queued; the sender's holding interval ends when packet time passes it. The producer then waits
// until the sender has taken the tables of every batch read so far, so that a cycle exports the
// batches closed before it and no later one, and reads on while the sender merges and sends. No
// wait here measures wall time, except a bound after which a waiter looks again at a stop that
// nobody told it about.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

namespace qvt {

// How a sender's holding interval ended: it came due, the run is stopping, or something asked
// for an early cycle (the interval itself runs on).
enum class HoldingEnd : std::uint8_t { Due, Stop, Early };

// When the packet just read makes the sender's cycle due.
enum class CycleDue : std::uint8_t {
  No,
  // The packet reached the end of the holding interval: it joins the batches of this cycle.
  WithPacket,
  // The packet lies past the end of the interval (packet time jumped): the cycle exports what
  // came before it, at the time the interval ended, and the packet goes to the next cycle.
  BeforePacket,
};

class PacketTimeline {
 public:
  static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
  // A jump of packet time longer than this starts a new time base, as an exporter that
  // restarted would: NetFlow's millisecond times since the base keep their meaning for about
  // 24.8 days (2^31 ms) at collectors that read them as signed.
  static constexpr std::int64_t kTimeBaseRestart = std::int64_t{24} * 24 * 3600;

  // Start of a run, before its threads: no packet read yet; until the first one, packet time
  // reads `startSeconds`.
  void reset(std::int64_t startSeconds) {
    std::lock_guard lock(mutex_);
    seconds_.store(startSeconds, std::memory_order_relaxed);
    exportSeconds_.store(startSeconds, std::memory_order_relaxed);
    timeBase_ = startSeconds - 1;
    exportTimeBase_.store(startSeconds - 1, std::memory_order_relaxed);
    cycleSeconds_ = startSeconds;
    deadline_.store(kNoDeadline, std::memory_order_relaxed);
    producerStarted_ = false;
    holdingKnown_ = false;
    holdingSeconds_ = 0;
    cycleRequested_ = false;
    cyclesStarted_ = 0;
    producerEnded_ = false;
    senderEnded_ = false;
    batchesQueued_ = 0;
    batchesSeen_ = 0;
  }

  // The producer's clock: whole seconds since 1970 of the latest packet read. Written and read
  // by the producer only.
  std::int64_t wallSeconds() const { return seconds_.load(std::memory_order_relaxed); }

  // The sender's clock: the packet time at which the cycle it runs came due (at the end of the
  // packets, the last packet's), so that every packet of a cycle carries one time. Written and
  // read by the sender only.
  std::int64_t exportSeconds() const { return exportSeconds_.load(std::memory_order_relaxed); }
  // The sender's time base for the cycle it runs: one second before the first packet, or before
  // the packet after which the last long jump of packet time began. Sender only, as above.
  std::int64_t exportTimeBase() const { return exportTimeBase_.load(std::memory_order_relaxed); }

  // Producer, for every packet before it is added to a batch. Packet time moves on to the
  // packet's second and never back: a packet older than one read before leaves it where it is.
  // When the cycle is due, the producer calls runCycle() once the batches that belong to it are
  // analysed.
  CycleDue passPacket(std::int64_t packetSeconds) {
    if (!producerStarted_) startAt(packetSeconds);
    const std::int64_t before = seconds_.load(std::memory_order_relaxed);
    if (packetSeconds > before) seconds_.store(packetSeconds, std::memory_order_relaxed);
    // Relaxed: a deadline is set only while the producer waits (at its first packet, and for a
    // cycle), under the mutex it then takes, so its own reads see the latest one.
    const std::int64_t deadline = deadline_.load(std::memory_order_relaxed);
    if (packetSeconds < deadline) return CycleDue::No;
    // The cycle carries the time at which its interval ended, never a later packet's.
    cycleSeconds_ = deadline;
    if (packetSeconds == deadline) return CycleDue::WithPacket;
    // Flows before a long jump and after it cannot share one time base.
    if (packetSeconds - before > kTimeBaseRestart) nextTimeBase_ = packetSeconds - 1;
    return CycleDue::BeforePacket;
  }

  // Producer: a batch went onto the queue; the dispatcher moves it at once.
  void batchQueued() {
    change([&] { ++batchesQueued_; });
  }

  // Producer: the sender's cycle that passPacket() found due. Returns once the sender has taken
  // the tables handed over so far (it merges and sends them while the producer reads on), or at
  // once when the sender has ended. The next holding interval counts from the current packet
  // time, so a capture that jumps ahead by a year gets one cycle, not one per interval skipped.
  void runCycle() {
    std::unique_lock lock(mutex_);
    if (senderEnded_) return;
    cycleRequested_ = true;
    requestedSeconds_ = cycleSeconds_;
    const std::uint64_t target = cyclesStarted_ + 1;
    wake_.notify_all();
    wake_.wait(lock, [&] { return cyclesStarted_ >= target || senderEnded_; });
  }

  // Producer, on every way out of its thread, after it has queued its last batch.
  void producerEnded() {
    change([&] { producerEnded_ = true; });
  }

  // Dispatcher: waits until a batch was queued since the last call, or `done()` holds, or
  // `limit` has passed; returns done().
  template <typename Done>
  bool waitForBatch(std::chrono::milliseconds limit, Done done) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, limit, [&] { return batchesQueued_ != batchesSeen_ || done(); });
    batchesSeen_ = batchesQueued_;
    return done();
  }

  // Wakes every waiter to look at its conditions again, for a change this class does not know of.
  void wakeWaiters() {
    change([] {});
  }

  // Sender, before every cycle: waits until packet time passes a holding interval of
  // `holdingSeconds` (false: run the cycle) or the producer has ended (true: the run is
  // stopping). The first interval counts from the first packet's second. With `holdingSeconds`
  // of 0 or less, a cycle comes with every new second of packet time. `stopping()` covers a
  // producer that never ran: it is looked at every `limit`.
  template <typename Stopping>
  bool waitHoldingInterval(std::int32_t holdingSeconds, std::chrono::milliseconds limit, Stopping stopping) {
    return waitHoldingInterval(holdingSeconds, limit, stopping, [] { return false; }) == HoldingEnd::Stop;
  }

  // The same, ended early as well once `early()` holds (it is looked at when a waiter is woken).
  template <typename Stopping, typename Early>
  HoldingEnd waitHoldingInterval(std::int32_t holdingSeconds, std::chrono::milliseconds limit, Stopping stopping,
                                 Early early) {
    std::unique_lock lock(mutex_);
    holdingKnown_ = true;
    holdingSeconds_ = holdingSeconds;
    wake_.notify_all();
    bool stopped = false;
    while (!wake_.wait_for(lock, limit, [&] { return cycleRequested_ || producerEnded_ || early(); })) {
      if (stopping()) {
        stopped = true;
        break;
      }
    }
    // The producer waits for this cycle, or has ended: packet time stands still. The last cycle
    // carries the last packet's time.
    const std::int64_t at = cycleRequested_ ? requestedSeconds_ : seconds_.load(std::memory_order_relaxed);
    exportSeconds_.store(at, std::memory_order_relaxed);
    exportTimeBase_.store(timeBase_, std::memory_order_relaxed);
    if (cycleRequested_) return HoldingEnd::Due;
    if (stopped || producerEnded_) return HoldingEnd::Stop;
    return HoldingEnd::Early;
  }

  // Sender, in its cycle, once it has taken the tables: a producer waiting for the cycle reads on.
  void cycleTablesTaken() {
    change([&] {
      if (!cycleRequested_) return;  // the last cycle of a stop, which nobody waits for
      cycleRequested_ = false;
      ++cyclesStarted_;
      // The flows of later cycles came after the jump, if there was one.
      if (nextTimeBase_ != kNoDeadline) timeBase_ = std::exchange(nextTimeBase_, kNoDeadline);
      setDeadline(seconds_.load(std::memory_order_relaxed));
    });
  }

  // Sender, on every way out of its thread: a producer waiting for a cycle reads on.
  void senderEnded() {
    change([&] {
      senderEnded_ = true;
      // No cycle comes any more.
      deadline_.store(kNoDeadline, std::memory_order_relaxed);
    });
  }
  // Any thread: no cycle will come any more.
  bool hasSenderEnded() {
    std::lock_guard lock(mutex_);
    return senderEnded_;
  }

 private:
  // The first packet waits for the sender to start its first holding interval, so that the
  // first cycle comes at the same packet however the threads were scheduled.
  void startAt(std::int64_t firstSecond) {
    producerStarted_ = true;
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return holdingKnown_ || senderEnded_; });
    // The first packet sets packet time, earlier or later than the wall time it read before.
    seconds_.store(firstSecond, std::memory_order_relaxed);
    timeBase_ = firstSecond - 1;
    if (!senderEnded_) setDeadline(firstSecond);
  }

  // Under mutex_.
  void setDeadline(std::int64_t from) {
    deadline_.store(from + std::max<std::int64_t>(holdingSeconds_, 1), std::memory_order_relaxed);
  }

  template <typename Change>
  void change(Change apply) {
    {
      // Made under the mutex so that a waiter cannot test the old state and miss the wake-up.
      std::lock_guard lock(mutex_);
      apply();
    }
    wake_.notify_all();
  }

  std::mutex mutex_;  // guards every member below that is not atomic
  std::condition_variable wake_;
  // Written by the producer only; the sender reads it under the mutex while the producer waits.
  std::atomic<std::int64_t> seconds_{0};
  std::atomic<std::int64_t> exportSeconds_{0};
  std::atomic<std::int64_t> exportTimeBase_{0};
  // The producer's own, read by the sender under the mutex while the producer waits: the time at
  // which the due cycle's interval ended, and the time base after a long jump.
  std::int64_t cycleSeconds_ = 0;
  std::int64_t nextTimeBase_ = kNoDeadline;
  // Under the mutex: the time base of the flows read so far, and the time of the cycle asked for.
  std::int64_t timeBase_ = 0;
  std::int64_t requestedSeconds_ = 0;
  // Packet time at which the sender's holding interval ends.
  std::atomic<std::int64_t> deadline_{kNoDeadline};
  bool producerStarted_ = false;  // the producer thread's own: it has read its first packet
  bool holdingKnown_ = false;
  std::int32_t holdingSeconds_ = 0;
  bool cycleRequested_ = false;
  std::uint64_t cyclesStarted_ = 0;
  bool producerEnded_ = false;
  bool senderEnded_ = false;
  std::uint64_t batchesQueued_ = 0;
  std::uint64_t batchesSeen_ = 0;
};

}  // namespace qvt
