// Sending a large table's export packets on a thread of their own while the sender writes the
// next ones. Writing a cycle's records and the system's send of them take about as long each;
// one after the other, they made the sender what a replay of millions of flows waits for.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "export/datagram_queue.hpp"
#include "export/export_stage.hpp"

namespace qvt {

// While it lives, each full queue of the exporter is handed to its thread, which sends it as the
// sender would have (same order, sequence numbers, pacing, counts and records of failed packets),
// while the sender goes on writing into the emptied queue. A few queues may wait to be sent, so
// that neither side waits for the other at every queue; the next hand-over waits once they are
// all taken. Every other send of the sender waits until they are all sent, so the packets leave
// in the order they were written.
class SendWorker {
 public:
  // Without a thread to be had, nothing is handed over and the sender sends as before.
  SendWorker(RunContext& run, ExportStage& exporter);
  // Sends what it was handed, ends its thread and lets the sender send by itself again.
  ~SendWorker();
  SendWorker(const SendWorker&) = delete;
  SendWorker& operator=(const SendWorker&) = delete;
  SendWorker(SendWorker&&) = delete;
  SendWorker& operator=(SendWorker&&) = delete;

  // Sender thread: takes the exporter's queued packets to send; the exporter's queue is empty
  // after. Waits while every queue of its own is still to be sent.
  void handOver();
  // Sender thread: returns once every packet handed over has been sent. An exception the
  // sending thread met comes out here.
  void waitUntilSent();

 private:
  static constexpr std::size_t kQueues = 8;
  void sendHandedOver();

  RunContext& run_;
  ExportStage& exporter_;
  // The queues handed over, sent in turn from first_; the sender fills the one after the last.
  std::unique_ptr<std::array<DatagramQueue, kQueues>> queues_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  std::size_t first_ = 0;
  std::size_t waiting_ = 0;  // queues handed over and not sent yet
  bool senderWaits_ = false;
  bool threadWaits_ = false;
  bool ending_ = false;  // the thread ends once nothing waits
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace qvt
