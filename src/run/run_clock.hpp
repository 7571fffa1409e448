// What time it is for a run, and how long the threads that pace themselves by time wait. A live
// run reads the wall clock and sleeps on the monotonic clock; a replay reads the time of the
// packets it has read and waits for the producer's progress instead. The producer's batch
// deadlines, the dispatcher's pause, the sender's holding interval and its header times ask this
// clock; nothing else reads time, so live and replay differ only here.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

#include "run/packet_timeline.hpp"
#include "run/pipeline_shutdown.hpp"

namespace qvt {

enum class ClockSource : std::uint8_t { Wall, Packets };

// How long a live capture waits on the interface. The read timeout is also the capture library's:
// Linux's memory-mapped capture hands a block over at the latest when it expires.
struct CaptureWaits {
  // The library's read timeout, and how long the trial read waits for a first packet.
  std::chrono::milliseconds readTimeout{5000};
  // After the interface went away: the pause before the first try to open it again, doubled
  // after every failed try up to the longest.
  std::chrono::milliseconds firstReopenPause{1000};
  std::chrono::milliseconds longestReopenPause{30000};

  // How long the driver may keep packets it has counted before handing them over: a block that
  // was current at one expiry of its timer is handed over at the next.
  std::chrono::milliseconds handOverBound() const { return 2 * readTimeout + std::chrono::milliseconds{500}; }
};

class RunClock {
 public:
  using Monotonic = std::chrono::steady_clock;
  // The time base of the sender's cycle: the run's `runStartTime`, or in a replay the base of the
  // packets the cycle exports (a long jump of packet time starts a new one).
  std::int64_t exportTimeBase(std::int64_t runStartTime) const {
    return source_ == ClockSource::Packets ? packets_.exportTimeBase() : runStartTime;
  }

  // The dispatcher's pause between two drains of the queue.
  static constexpr std::chrono::milliseconds kDrainPause{900};

  // Before the threads of a run start.
  void useSource(ClockSource source) {
    source_ = source;
    packets_.reset(wallNow());
  }
  ClockSource source() const { return source_; }

  // Whole seconds since 1970: the wall clock, or in a replay the packet time at which the
  // sender's cycle came due (the wall clock until the first packet). A replay's producer reads
  // packet time itself, from packetTime().
  std::int64_t wallSeconds() const { return source_ == ClockSource::Packets ? packets_.exportSeconds() : wallNow(); }

  // The same rounded up to the next whole second: no packet captured (or read) before it lies in
  // its future, to the millisecond. In a replay, the second after the packet time of the cycle.
  std::int64_t wallSecondsRoundedUp() const {
    if (source_ == ClockSource::Packets) return packets_.exportSeconds() + 1;
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::ceil<std::chrono::seconds>(sinceEpoch).count();
  }

  // The dispatcher's pause: 900 ms, in a replay only until the producer has queued a batch; less
  // once `done()` holds. Returns done().
  template <typename Done>
  bool pauseBeforeDrain(PipelineShutdown& shutdown, Done done) {
    if (source_ == ClockSource::Packets) return packets_.waitForBatch(kDrainPause, done);
    return shutdown.waitUntil(Monotonic::now() + kDrainPause, done);
  }

  // The sender's holding interval of `seconds`, of wall time or of packet time. True when an
  // orderly stop ended it: the sender's last cycle follows once the analysers are done.
  bool waitHoldingInterval(std::int32_t seconds, PipelineShutdown& shutdown) {
    return waitHoldingInterval(startHoldingInterval(seconds), shutdown, [] { return false; }) == HoldingEnd::Stop;
  }

  // A holding interval that starts now. Waited for in parts, it keeps its end: a cycle run early
  // in between does not move it. A replay's interval ends by packet time, kept by the timeline.
  struct HoldingInterval {
    std::int32_t seconds = 0;
    Monotonic::time_point deadline;
  };
  static HoldingInterval startHoldingInterval(std::int32_t seconds) {
    return {seconds, holdingDeadline(Monotonic::now(), seconds)};
  }

  // Waits for the end of `interval`, an orderly stop, or `early()`, looked at whenever the
  // sender is woken (wakeSender). A stop is seen first, then an interval that is due.
  template <typename Early>
  HoldingEnd waitHoldingInterval(const HoldingInterval& interval, PipelineShutdown& shutdown, Early early) {
    if (source_ == ClockSource::Packets) {
      return packets_.waitHoldingInterval(
          interval.seconds, kDrainPause, [&] { return shutdown.requested() && shutdown.producerFinished(); }, early);
    }
    if (interval.seconds <= 0) return shutdown.requested() ? HoldingEnd::Stop : HoldingEnd::Due;
    const bool woken = shutdown.waitUntil(interval.deadline, [&] { return shutdown.requested() || early(); });
    if (shutdown.requested()) return HoldingEnd::Stop;
    return !woken || Monotonic::now() >= interval.deadline ? HoldingEnd::Due : HoldingEnd::Early;
  }

  // Any thread: the sender's wait looks at its `early()` again, also where it waits for the
  // analysers at the end of a run.
  void wakeSender(PipelineShutdown& shutdown) {
    if (source_ == ClockSource::Packets) packets_.wakeWaiters();
    shutdown.wakeWaiters();
  }

  // The sender's cycle has taken the tables handed over so far; later ones go to the next cycle.
  void cycleTablesTaken() {
    if (source_ == ClockSource::Packets) packets_.cycleTablesTaken();
  }

  // The sender, on every way out of its thread (also when it could not be started).
  void senderEnded() { packets_.senderEnded(); }

  // A replay's packet time, moved on by the producer.
  PacketTimeline& packetTime() { return packets_; }

  // The monotonic clock that every wait of a live capture is measured on.
  Monotonic::time_point monotonicNow() const { return Monotonic::now(); }
  const CaptureWaits& captureWaits() const { return captureWaits_; }
  // Before the threads of a run start; tests shorten the waits, a run keeps them.
  void setCaptureWaits(const CaptureWaits& waits) { captureWaits_ = waits; }

 private:
  static std::int64_t wallNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

  // Now + `seconds`, at most the clock's last point.
  static Monotonic::time_point holdingDeadline(Monotonic::time_point now, std::int32_t seconds) {
    const Monotonic::duration hold = std::chrono::seconds(seconds);
    if (hold >= Monotonic::time_point::max() - now) return Monotonic::time_point::max();
    return now + hold;
  }

  // Written before the threads of a run start, read by them afterwards.
  ClockSource source_ = ClockSource::Wall;
  PacketTimeline packets_;
  CaptureWaits captureWaits_;
};

}  // namespace qvt
