#include "capture/batch_ring.hpp"

namespace qvt {

std::size_t BatchRing::putBatch(std::unique_ptr<PacketBatch> batch) {
  std::unique_ptr<PacketBatch> overwritten;
  {
    std::lock_guard lock(ringMutex);
    if (ringWriteIndex >= kSlots) ringWriteIndex = 0;
    overwritten = std::move(ringSlots[static_cast<std::size_t>(ringWriteIndex)]);
    ringSlots[static_cast<std::size_t>(ringWriteIndex)] = std::move(batch);
    ++ringWriteIndex;
    ++ringCount;
  }
  ringCondition.notify_all();
  // Released outside the lock: freeing a large batch must not hold up the analysers.
  return overwritten ? overwritten->size() : 0;
}

std::unique_ptr<PacketBatch> BatchRing::takeBatch() {
  std::unique_lock lock(ringMutex);
  ++progress.takersInside;
  takeCondition.notify_all();
  for (;;) {
    ringCondition.wait(lock, [&] { return ringCount > 0 || closed; });
    if (ringCount <= 0) {  // closed and drained
      --progress.takersInside;
      return nullptr;
    }
    if (ringReadIndex >= kSlots) ringReadIndex = 0;
    std::unique_ptr<PacketBatch> batch = std::move(ringSlots[static_cast<std::size_t>(ringReadIndex)]);
    ++ringReadIndex;
    --ringCount;
    if (batch) {
      --progress.takersInside;
      ++progress.batchesTaken;
      lock.unlock();
      takeCondition.notify_all();
      return batch;
    }
    // An emptied slot left behind by an overwrite: the count catches up with the slots. The lock
    // is let go between two takes, as between two calls.
    lock.unlock();
    lock.lock();
  }
}

void BatchRing::close() {
  {
    std::lock_guard lock(ringMutex);
    closed = true;
  }
  ringCondition.notify_all();
}

void BatchRing::reopen() {
  std::array<std::unique_ptr<PacketBatch>, kSlots> leftovers;
  {
    std::lock_guard lock(ringMutex);
    closed = false;
    leftovers.swap(ringSlots);
    // Nothing waits: the next take reads the slot of the next put.
    ringCount = 0;
    ringReadIndex = ringWriteIndex;
    progress.batchesTaken = 0;
  }
}

std::int32_t BatchRing::waitingCount() const {
  std::lock_guard lock(ringMutex);
  return ringCount;
}

}  // namespace qvt
