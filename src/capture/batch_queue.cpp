/*
 * Keeps batches in a linked list that starts with a dummy node, so the head and tail pointers are
 * never null. Enqueueing links a filled node behind the last one; dequeueing takes the batch from
 * the node after the dummy and makes that node the new dummy. Nodes come from one pool shared by
 * all queues, and batches are raw pointers only while queued.
 */
#include "capture/batch_queue.hpp"

#include <new>

#include "capture/block_pool.hpp"

namespace qvt {
namespace {

BlockPool& nodePool() {
  // Never deleted, so queues destroyed during program exit can still return their nodes.
  static auto* const pool = new BlockPool(64, 1024);
  return *pool;
}

}  // namespace

BatchQueue::Node* BatchQueue::makeNode(PacketBatch* batch) {
  static_assert(sizeof(Node) <= 64);
  return new (nodePool().acquire()) Node{batch, {nullptr}};
}

void BatchQueue::releaseNode(Node* node) noexcept {
  node->~Node();
  nodePool().release(node);
}

BatchQueue::BatchQueue() {
  Node* dummy = makeNode(nullptr);
  queueHead.store(dummy);
  queueTail.store(dummy);
}

BatchQueue::~BatchQueue() {
  // Each returned batch is freed at once; the last dummy remains for the release below.
  while (dequeueBatch()) {
  }
  releaseNode(queueHead.load());
}

void BatchQueue::enqueueBatch(std::unique_ptr<PacketBatch>&& batch) {
  Node* node = makeNode(nullptr);
  // The node is had: from here on nothing can fail, and the queue owns the batch.
  node->batch = batch.release();
  swingTail(linkAtTail(node), node);
}

BatchQueue::Node* BatchQueue::linkAtTail(Node* node) {
  for (;;) {
    Node* tail = queueTail.load();
    Node* next = tail->next.load();
    if (tail != queueTail.load()) continue;
    if (next) {
      queueTail.compare_exchange_strong(tail, next);
      continue;
    }
    Node* expected = nullptr;
    if (tail->next.compare_exchange_strong(expected, node)) return tail;
  }
}

void BatchQueue::swingTail(Node* from, Node* to) {
  // A failure means the dispatcher has already moved the tail on.
  queueTail.compare_exchange_strong(from, to);
}

std::unique_ptr<PacketBatch> BatchQueue::dequeueBatch() {
  for (;;) {
    Node* head = queueHead.load();
    Node* tail = queueTail.load();
    Node* next = head->next.load();
    if (head != queueHead.load()) continue;
    if (head == tail) {
      if (!next) return nullptr;
      // The tail moves first; otherwise the head's node could be released while the tail still
      // pointed to it.
      queueTail.compare_exchange_strong(tail, next);
      continue;
    }
    if (!next) return nullptr;
    // Read before the head moves. The node keeps this pointer as the new dummy, but it is not read
    // from there again.
    PacketBatch* batch = next->batch;
    if (queueHead.compare_exchange_strong(head, next)) {
      releaseNode(head);
      return std::unique_ptr<PacketBatch>(batch);
    }
  }
}

}  // namespace qvt
