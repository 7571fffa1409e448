#include "capture/batch_ring.hpp"

#include "platform/physical_memory.hpp"

namespace qvt {

std::size_t BatchRing::defaultByteBound() {
  const std::uint64_t quarter = platform::physicalMemoryBytes() / 4;
  return quarter > 0 && quarter < kMaxByteBound ? static_cast<std::size_t>(quarter) : kMaxByteBound;
}

std::size_t BatchRing::putBatch(std::unique_ptr<PacketBatch> batch) {
  // Released outside the lock: freeing large batches must not hold up the analysers.
  std::array<std::unique_ptr<PacketBatch>, kSlots> overwritten;
  std::size_t overwrites = 0;
  {
    std::lock_guard lock(ringMutex);
    if (ringWriteIndex >= kSlots) ringWriteIndex = 0;
    // Past the byte bound, the oldest waiting batches go first, from the next take on. The slots
    // they leave empty are taken over by the takes, as after an overwrite of a full ring.
    const std::size_t incoming = batch ? batch->bytes() : 0;
    for (std::int32_t at = ringReadIndex, looked = 0;
         !keepEvery_ && ringBytes + incoming > byteBound_ && looked < kSlots; ++looked, ++at) {
      if (at >= kSlots) at = 0;
      auto& slot = ringSlots[static_cast<std::size_t>(at)];
      if (!slot) continue;
      ringBytes -= slot->bytes();
      overwritten[overwrites++] = std::move(slot);
    }
    auto& slot = ringSlots[static_cast<std::size_t>(ringWriteIndex)];
    if (slot) {
      ringBytes -= slot->bytes();
      overwritten[overwrites++] = std::move(slot);
    }
    ringBytes += incoming;
    slot = std::move(batch);
    ++ringWriteIndex;
    ++ringCount;
  }
  ringCondition.notify_all();
  std::size_t lost = 0;
  for (std::size_t i = 0; i < overwrites; ++i) lost += overwritten[i]->size();
  return lost;
}

std::unique_ptr<PacketBatch> BatchRing::takeBatch() {
  std::unique_lock lock(ringMutex);
  ++progress.takersInside;
  progressChanged();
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
      ringBytes -= batch->bytes();
      --progress.takersInside;
      ++progress.batchesTaken;
      progressChanged();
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
    ringBytes = 0;
    ringReadIndex = ringWriteIndex;
    progress.batchesTaken = 0;
  }
}

std::uint64_t BatchRing::discardWaiting() {
  std::array<std::unique_ptr<PacketBatch>, kSlots> leftovers;
  {
    std::lock_guard lock(ringMutex);
    leftovers.swap(ringSlots);
    ringCount = 0;
    ringBytes = 0;
    ringReadIndex = ringWriteIndex;
  }
  std::uint64_t packets = 0;
  for (const auto& batch : leftovers) packets += batch ? batch->size() : 0;
  return packets;
}

void BatchRing::listenToTakes(TakeListener listener, void* context) {
  std::lock_guard lock(ringMutex);
  takeListener = listener;
  takeListenerContext = context;
  progressChanged();
}

std::size_t BatchRing::waitingBytes() const {
  std::lock_guard lock(ringMutex);
  return ringBytes;
}

std::int32_t BatchRing::waitingCount() const {
  std::lock_guard lock(ringMutex);
  return ringCount;
}

}  // namespace qvt
