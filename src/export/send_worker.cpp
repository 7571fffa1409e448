#include "export/send_worker.hpp"

#include <new>
#include <system_error>
#include <utility>

#include "export/packet_send.hpp"

namespace qvt {

SendWorker::SendWorker(RunContext& run, ExportStage& exporter) : run_(run), exporter_(exporter) {
  try {
    queues_ = std::make_unique<std::array<DatagramQueue, kQueues>>();
    thread_ = std::thread([this] { sendHandedOver(); });
  } catch (const std::bad_alloc&) {
    return;  // no room for the queues: the sender sends by itself
  } catch (const std::system_error&) {
    return;  // no thread: likewise
  }
  exporter_.sendWorker = this;
}

SendWorker::~SendWorker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);  // the thread sends what waits, then ends
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
  exporter_.sendWorker = nullptr;
}

void SendWorker::handOver() {
  std::size_t slot = 0;
  {
    std::unique_lock lock(mutex_);  // a queue of our own must be free
    senderWaits_ = true;
    changed_.wait(lock, [&] { return waiting_ < kQueues; });
    senderWaits_ = false;
    slot = (first_ + waiting_) % kQueues;
  }
  // That queue is the sender's until it is counted as waiting.
  (*queues_)[slot].takePacketsOf(exporter_.queue);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);  // the queue is the thread's from here on
    ++waiting_;
    wake = threadWaits_;
  }
  if (wake) changed_.notify_all();
}

void SendWorker::waitUntilSent() {
  std::unique_lock lock(mutex_);  // waits for every queue handed over
  senderWaits_ = true;
  changed_.wait(lock, [&] { return waiting_ == 0; });
  senderWaits_ = false;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void SendWorker::sendHandedOver() {
  std::unique_lock lock(mutex_);  // held except while sending
  for (;;) {
    threadWaits_ = true;
    changed_.wait(lock, [&] { return waiting_ > 0 || ending_; });
    threadWaits_ = false;
    if (waiting_ == 0) return;
    DatagramQueue& queue = (*queues_)[first_];
    lock.unlock();
    std::exception_ptr failure;
    try {
      sendExportPackets(run_, exporter_, queue);
    } catch (...) {
      failure = std::current_exception();
    }
    queue.clear();
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    first_ = (first_ + 1) % kQueues;
    --waiting_;
    // A sender waiting for room is woken once half the queues are free, not at every queue: it
    // then writes several before it waits again, and each wake-up costs the sending thread a
    // system call. Waiting for everything to be sent, it is woken when nothing waits.
    if (senderWaits_ && waiting_ <= kQueues / 2) changed_.notify_all();
  }
}

}  // namespace qvt
