// Captured packets and the batches that carry them from the producer to an analyser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace qvt {

// The capture library's packet header as it is copied: 16 bytes.
struct PacketHeader {
  std::int32_t tsSec = 0;    // seconds since 1970-01-01 UTC
  std::int32_t tsUsec = 0;   // microseconds
  std::uint32_t caplen = 0;  // bytes captured, the bytes of `data`
  std::uint32_t len = 0;     // length on the wire
};
static_assert(sizeof(PacketHeader) == 16);

struct CapturedPacket {
  PacketHeader header;
  const std::uint8_t* data = nullptr;  // header.caplen bytes, owned by the batch
  CapturedPacket* next = nullptr;
};

// A batch is a list of packets in capture order. It owns its packets' headers and bytes in an
// arena of large chunks, so adding a packet allocates nothing once a chunk is available, and the
// analyser releases the whole batch in one go.
class PacketBatch {
 public:
  static constexpr std::size_t kChunkSize = 1u << 20;

  PacketBatch() = default;
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;

  // Copies one packet (header and exactly caplen bytes) to the end of the batch.
  CapturedPacket* append(const PacketHeader& header, const std::uint8_t* bytes) {
    auto* packet = static_cast<CapturedPacket*>(allocate(sizeof(CapturedPacket), alignof(CapturedPacket)));
    packet->header = header;
    packet->next = nullptr;
    if (header.caplen > 0) {
      auto* copy = static_cast<std::uint8_t*>(allocate(header.caplen, 1));
      std::memcpy(copy, bytes, header.caplen);
      packet->data = copy;
    } else {
      packet->data = nullptr;
    }
    if (last) {
      last->next = packet;
    } else {
      first = packet;
    }
    last = packet;
    ++packetCount;
    return packet;
  }

  bool empty() const { return first == nullptr; }
  std::size_t size() const { return packetCount; }

  CapturedPacket* first = nullptr;
  CapturedPacket* last = nullptr;

 private:
  void* allocate(std::size_t size, std::size_t alignment) {
    std::size_t offset = (used_ + alignment - 1) & ~(alignment - 1);
    if (chunks_.empty() || offset + size > chunkCapacity_) {
      chunkCapacity_ = size > kChunkSize ? size : kChunkSize;
      chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(chunkCapacity_));
      offset = 0;
    }
    used_ = offset + size;
    return chunks_.back().get() + offset;
  }

  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::size_t chunkCapacity_ = 0;
  std::size_t used_ = 0;
  std::size_t packetCount = 0;
};

}  // namespace qvt
