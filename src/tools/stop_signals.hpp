// SIGINT, SIGTERM and SIGHUP end a command's run in order; SIGUSR1 prints one line of the run's
// counters on standard error and the run goes on. They are taken by one thread with sigwait, so
// that the orderly stop and the line run as ordinary code instead of inside a signal handler.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "entry/engine.hpp"

namespace qvt::tools {

class StopSignals {
 public:
  // Blocks the signals in the calling thread; every thread started later inherits the mask, so
  // only the waiter ever takes them.
  explicit StopSignals(Engine& engine) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    sigaddset(&signals_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this, &engine] {
      for (;;) {
        int received = 0;
        if (sigwait(&signals_, &received) != 0) continue;
        if (runEnded_.load()) return;
        if (received == SIGUSR1) {
          const std::string line = "qvt-engine: " + countersLine(engine.counters()) + "\n";
          std::fputs(line.c_str(), stderr);
          std::fflush(stderr);
          continue;
        }
        received_.store(true);
        engine.stop();
        return;
      }
    });
  }

  // The counters in the words and order of the Java API's QvtStats.
  static std::string countersLine(const RunCounters& c) {
    return "packets captured " + std::to_string(c.packetsCaptured) + ", IP packets " + std::to_string(c.ipPackets) +
           ", packets lost " + std::to_string(c.packetsLost) + ", flows exported " + std::to_string(c.flowsExported) +
           ", datagrams sent " + std::to_string(c.datagramsSent) + ", datagrams failed " +
           std::to_string(c.datagramsFailed) + ", cycles " + std::to_string(c.cycles) + ", flows held " +
           std::to_string(c.flowsHeld);
  }
  // Once the run has ended: the waiter is woken by a signal of our own and ends.
  ~StopSignals() {
    runEnded_.store(true);
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // A signal asked the run to stop.
  bool received() const { return received_.load(); }

 private:
  sigset_t signals_;
  // Sequentially consistent flags between the waiter and the command's thread.
  std::atomic<bool> runEnded_{false};
  std::atomic<bool> received_{false};
  std::thread waiter_;
};

}  // namespace qvt::tools
