// The ring of batches waiting for an analyser: 250 slots under one mutex, and a bound on the
// bytes the waiting batches take. A full ring overwrites its oldest waiting batch, which keeps
// memory bounded when the analysers fall behind a fast link.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capture/packet_batch.hpp"

namespace qvt {

class BatchRing {
 public:
  static constexpr std::int32_t kSlots = 250;
  // The bytes the waiting batches may take: 512 MiB, or a quarter of the machine's memory where
  // that is less.
  static constexpr std::size_t kMaxByteBound = std::size_t{512} << 20;
  static std::size_t defaultByteBound();

  explicit BatchRing(std::size_t byteBound = defaultByteBound()) : byteBound_(byteBound) {}

  // Stores one batch and wakes every waiting analyser. When the slot still held a batch, or the
  // waiting batches with this one pass the byte bound, the oldest waiting batches are released
  // unanalysed (as many as it takes to be back under the bound, this one kept) and the number of
  // their packets is returned (else 0).
  std::size_t putBatch(std::unique_ptr<PacketBatch> batch);

  std::size_t byteBound() const { return byteBound_; }
  // A replay's producer waits for room before it queues (its file can wait, a link cannot): its
  // batches are never dropped for the byte bound, and a slot is overwritten only when no analyser
  // is left to take it. Before the threads of a run start.
  void keepEveryBatch(bool keep) { keepEvery_ = keep; }
  // The bytes the waiting batches take.
  std::size_t waitingBytes() const;

  // Waits until a batch is available and removes it; null once the ring has been closed and
  // every batch put before the close has been taken.
  std::unique_ptr<PacketBatch> takeBatch();

  // The end of a run: no more puts; analysers drain what is left, then takeBatch returns null.
  void close();
  // The start of a run: open again, with no batch of an earlier run left in a slot.
  void reopen();
  // After the analysers have ended: releases the batches none of them took (they all ended by an
  // exception) and returns how many packets those held.
  std::uint64_t discardWaiting();

  // Puts minus takes.
  std::int32_t waitingCount() const;

  // What the analysers have done with the ring since it was last opened.
  struct TakeProgress {
    std::uint64_t batchesTaken = 0;
    // Analysers inside takeBatch: each is done with the batch it took before.
    std::int32_t takersInside = 0;
  };
  // Told of the progress at once and whenever it changes, under the ring's lock: it must only
  // copy it and wake its own waiters (a replay's producer, which waits for its batches to be
  // taken). Null for none; once listenToTakes returns, the previous listener is not called again.
  using TakeListener = void (*)(void* context, const TakeProgress& progress);
  void listenToTakes(TakeListener listener, void* context);

 private:
  mutable std::mutex ringMutex;           // guards the slots, both indexes, the count, the bytes, `closed`, `progress`
  std::condition_variable ringCondition;  // with ringMutex: signalled after every put and at the close
  std::array<std::unique_ptr<PacketBatch>, kSlots> ringSlots;
  std::int32_t ringWriteIndex = 0;
  std::int32_t ringReadIndex = 0;
  // Puts minus takes; after an overwrite it exceeds the filled slots until the takes meet the
  // emptied slot.
  std::int32_t ringCount = 0;
  std::size_t ringBytes = 0;  // of the batches in the slots
  bool closed = false;
  TakeProgress progress;
  TakeListener takeListener = nullptr;  // under ringMutex, with its context
  void* takeListenerContext = nullptr;
  void progressChanged() {
    if (takeListener) takeListener(takeListenerContext, progress);
  }
  const std::size_t byteBound_;
  bool keepEvery_ = false;
};

}  // namespace qvt
