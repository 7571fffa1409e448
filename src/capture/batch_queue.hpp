// The lock-free queue from the producer to the dispatcher (Michael and Scott's queue), for exactly
// one writer and one reader. The capture callback never waits on a lock held by another thread.
#pragma once

#include <atomic>
#include <memory>

#include "capture/packet_batch.hpp"

namespace qvt {

class BatchQueue {
 public:
  BatchQueue();
  // Releases every batch still queued; no thread may use the queue any more.
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Producer only. Takes the batch; when no node can be had (std::bad_alloc), the batch stays
  // with the caller.
  void enqueueBatch(std::unique_ptr<PacketBatch>&& batch);
  // Dispatcher only. The oldest batch, or null when the queue is empty.
  std::unique_ptr<PacketBatch> dequeueBatch();

  // Producer: a batch queued was closed at its bound of packets or bytes, before its deadline.
  // Dispatcher: whether one was since it last asked. A hint for when to drain; relaxed.
  void noteClosedAtBound() { closedAtBound_.store(true, std::memory_order_relaxed); }
  bool takeClosedAtBound() { return closedAtBound_.exchange(false, std::memory_order_relaxed); }

 private:
  friend struct BatchQueueTestPeer;

  std::atomic<bool> closedAtBound_{false};

  struct Node {
    PacketBatch* batch;
    // Set once, by the producer, from none to the node after this one.
    std::atomic<Node*> next;
  };

  static Node* makeNode(PacketBatch* batch);
  static void releaseNode(Node* node) noexcept;
  // The two steps of an enqueue: link the node after the last one, then move the tail to it.
  // Between them the tail lags one node behind, which either side repairs when it sees it.
  Node* linkAtTail(Node* node);
  void swingTail(Node* from, Node* to);

  // Every operation on the head, the tail and the next links is sequentially consistent: the
  // batch written before a node is linked is seen by whoever reads the link, and the head never
  // passes the tail, so the dispatcher never releases a node that the producer may still read.
  std::atomic<Node*> queueHead;
  std::atomic<Node*> queueTail;
};

}  // namespace qvt
