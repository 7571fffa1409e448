// SIGINT, SIGTERM and SIGHUP end a command's run in order. They are taken by one thread with
// sigwait, so that the orderly stop runs as ordinary code instead of inside a signal handler.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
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
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this, &engine] {
      int received = 0;
      sigwait(&signals_, &received);
      if (!runEnded_.load()) {
        received_.store(true);
        engine.stop();
      }
    });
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
