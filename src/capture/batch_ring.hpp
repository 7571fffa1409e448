// The ring of batches waiting for an analyser: 250 slots under one mutex. A full ring overwrites
// its oldest waiting batch, which keeps memory bounded when the analysers fall behind.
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

  // Stores one batch and wakes every waiting analyser. When the slot still held a batch, that
  // batch is released unanalysed and the number of its packets is returned (else 0).
  std::size_t putBatch(std::unique_ptr<PacketBatch> batch);

  // Waits until a batch is available and removes it; null once the ring has been closed and
  // every batch put before the close has been taken.
  std::unique_ptr<PacketBatch> takeBatch();

  // The end of a run: no more puts; analysers drain what is left, then takeBatch returns null.
  void close();
  // The start of a run: open again, with no batch of an earlier run left in a slot.
  void reopen();

  // Puts minus takes.
  std::int32_t waitingCount() const;

 private:
  mutable std::mutex ringMutex;           // guards the slots, both indexes, the count and `closed`
  std::condition_variable ringCondition;  // with ringMutex: signalled after every put and at the close
  std::array<std::unique_ptr<PacketBatch>, kSlots> ringSlots;
  std::int32_t ringWriteIndex = 0;
  std::int32_t ringReadIndex = 0;
  // Puts minus takes; after an overwrite it exceeds the filled slots until the takes meet the
  // emptied slot.
  std::int32_t ringCount = 0;
  bool closed = false;
};

}  // namespace qvt
