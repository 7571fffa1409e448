// The producer's packet path: the capture callback copies each packet into the open batch (a
// replay's own reader has it kept where it was read instead), and
// the first packet at or after the batch's deadline closes it and queues it for the dispatcher.
// Written against any clock with wallSeconds(): in a replay the run's clock reads packet time.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "capture/batch_queue.hpp"
#include "capture/packet_batch.hpp"
#include "logging/logger.hpp"
#include "platform/pcap_api.hpp"

namespace qvt {

// The value the capture callback receives on every call; touched only by the producer thread.
template <typename Clock>
struct ProducerState {
  ProducerState(Logger& stateLogger, const Clock& stateClock, BatchQueue& stateQueue, std::int32_t period)
      : logger(stateLogger), clock(stateClock), queue(stateQueue), capturePeriod(period) {}

  Logger& logger;
  const Clock& clock;
  BatchQueue& queue;
  std::int32_t capturePeriod;
  // A batch is closed at this many packets, or earlier at its own bound.
  std::size_t batchPackets = PacketBatch::kMaxPackets;
  std::unique_ptr<PacketBatch> currentBatch;
  // Wall-clock seconds at or after which the current batch is closed.
  std::int64_t deadline = 0;
  // Packets handed to the callback, kept or not: the capture library counts the same packets.
  std::uint64_t deliveredPackets = 0;
  // Packets dropped since the last report because no memory could be had for them.
  std::uint64_t packetsLostToMemory = 0;
  // Those reported, over the whole run.
  std::uint64_t packetsLostToMemoryReported = 0;
  // Batches that reached the queue.
  std::uint64_t batchesQueued = 0;
};

template <typename Clock>
void reportMemoryLosses(ProducerState<Clock>& state) noexcept {
  if (state.packetsLostToMemory == 0) return;
  try {
    QVT_LOG(state.logger, LogLevel::Error, "PRODUCER", "capturePkt",
            "Packets dropped for lack of memory : ", state.packetsLostToMemory);
    state.packetsLostToMemoryReported += state.packetsLostToMemory;
    state.packetsLostToMemory = 0;
  } catch (const std::bad_alloc&) {
    // Reported with the next batch.
  }
}

// Queues the open batch, if it holds a packet. On lack of memory the batch stays open.
template <typename Clock>
void closeCurrentBatch(ProducerState<Clock>& state) {
  if (!state.currentBatch || state.currentBatch->empty()) return;
  state.queue.enqueueBatch(std::move(state.currentBatch));
  ++state.batchesQueued;
  reportMemoryLosses(state);
}

// Closes the open batch once its deadline has passed, also when no packet comes to do it. On lack
// of memory the batch stays open until the next call.
template <typename Clock>
void closeBatchIfDue(ProducerState<Clock>& state) noexcept {
  if (!state.currentBatch || state.clock.wallSeconds() < state.deadline) return;
  try {
    closeCurrentBatch(state);
  } catch (const std::bad_alloc&) {
    // Queued with a later call.
  }
}

// Appends one packet: a copy of it, or, when its bytes lie in a read block, the packet where it
// lies. The deadline is fixed by the arrival of a batch's first packet; the packet that finds
// the deadline reached belongs to the batch it closes. A batch that reaches its bound of packets
// or bytes is closed with its last packet, before its deadline.
template <typename Clock>
void addPacketToBatch(ProducerState<Clock>& state, PacketHeader header, const std::uint8_t* bytes,
                      ReadBlock* block = nullptr) {
  if (!state.currentBatch) {
    state.deadline = state.clock.wallSeconds() + static_cast<std::int64_t>(state.capturePeriod);
    state.currentBatch = std::make_unique<PacketBatch>();
  }
  if (block) {
    state.currentBatch->appendInPlace(header, bytes, *block);
  } else {
    state.currentBatch->append(header, bytes);
  }
  const bool full = state.currentBatch->full() || state.currentBatch->size() >= state.batchPackets;
  if (!full && state.clock.wallSeconds() < state.deadline) return;
  closeCurrentBatch(state);
  if (full) state.queue.noteClosedAtBound();
}

// The capture library's header as the batch keeps it.
inline PacketHeader packetHeaderOf(const pcap_pkthdr& header) {
  return PacketHeader{static_cast<std::int32_t>(header.ts.tv_sec), static_cast<std::int32_t>(header.ts.tv_usec),
                      header.caplen, header.len};
}

// One packet delivered, copied or (with its read block) kept where it lies. Taken by value, in
// registers: a header stored in pieces and loaded whole waits on the stores. Never throws.
template <typename Clock>
void deliverPacket(ProducerState<Clock>& state, PacketHeader header, const u_char* bytes, ReadBlock* block = nullptr) {
  ++state.deliveredPackets;
  try {
    addPacketToBatch(state, header, bytes, block);
  } catch (const std::bad_alloc&) {
    ++state.packetsLostToMemory;
  }
}

// The capture library's callback; `user` is the ProducerState. Never throws into the library.
template <typename Clock>
void onPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  deliverPacket(*reinterpret_cast<ProducerState<Clock>*>(user), packetHeaderOf(*header), bytes);
}

}  // namespace qvt
