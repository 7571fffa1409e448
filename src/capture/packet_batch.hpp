// Captured packets and the batches that carry them from the producer to an analyser.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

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
  const std::uint8_t* data = nullptr;  // header.caplen bytes, owned by the batch; none when caplen is 0
  CapturedPacket* next = nullptr;
};

// Bytes of a capture file read in one piece, whose packets batches take where they lie instead of
// copying them. A block's packets may fall into two batches that two analysers release in any
// order, so its holders are counted: the reader while it reads into it, and every batch with a
// packet in it. The last to let go frees it. Blocks of a chunk's size come from the batches' pool.
class ReadBlock final {
 public:
  // The bytes of a block that fills one pooled chunk.
  static std::size_t pooledCapacity();
  // A block of `capacity` bytes with one holder, the caller; throws std::bad_alloc.
  static ReadBlock* make(std::size_t capacity);

  ReadBlock(const ReadBlock&) = delete;
  ReadBlock& operator=(const ReadBlock&) = delete;
  ReadBlock(ReadBlock&&) = delete;
  ReadBlock& operator=(ReadBlock&&) = delete;

  // Any thread: a batch takes its hold on the producer's thread, releases on an analyser's.
  void hold() noexcept { holders_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept;

  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  std::size_t capacity() const { return capacity_; }
  // The memory the block takes, its bookkeeping included.
  std::size_t footprint() const { return sizeof(ReadBlock) + capacity_; }

 private:
  explicit ReadBlock(std::size_t capacity) : capacity_(capacity) {}
  ~ReadBlock() = default;

  std::atomic<std::uint32_t> holders_{1};
  std::size_t capacity_;
};
static_assert(sizeof(ReadBlock) % alignof(std::max_align_t) == 0, "a block's bytes start aligned");

// A batch is a list of packets in capture order. It owns its packets' headers and bytes in an
// arena of large chunks that come from a pool shared by every thread: adding a packet allocates
// nothing once the pool has warmed up, and destroying the batch (on whichever thread) hands every
// chunk back at once. The batch object itself comes from a pool as well. A packet read from a
// capture file in blocks stays where it lies: the batch keeps only its header in the arena, and
// holds the block.
class PacketBatch final {
 public:
  static constexpr std::size_t kChunkSize = std::size_t{1} << 20;
  // A batch is closed early once it holds this many packets or chunks, whatever its deadline: a
  // second of a fast link must not become one batch of millions of packets, and one table of
  // millions of flows on one analyser. A batch takes at most these bytes, one more chunk or read
  // block, and one packet beyond that.
  static constexpr std::size_t kMaxPackets = std::size_t{1} << 16;
  static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;

  PacketBatch() = default;
  ~PacketBatch();
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;

  static void* operator new(std::size_t size);
  static void operator delete(void* memory) noexcept;

  // Copies one packet (header and exactly caplen bytes of `bytes`) to the end of the batch.
  // Throws std::bad_alloc when no chunk can be had; the batch is then unchanged.
  CapturedPacket* append(const PacketHeader& header, const std::uint8_t* bytes) {
    const std::size_t need = packetFootprint(header.caplen);
    std::byte* place = take(need);
    auto* packet = new (place) CapturedPacket{header, nullptr, nullptr};
    if (header.caplen > 0) {
      auto* copy = reinterpret_cast<std::uint8_t*>(place + sizeof(CapturedPacket));
      std::memcpy(copy, bytes, header.caplen);
      packet->data = copy;
    }
    link(packet);
    return packet;
  }

  // Appends one packet whose caplen bytes at `bytes` lie in `block`, without copying them: the
  // batch holds the block until it is destroyed. Throws std::bad_alloc when no chunk can be had;
  // the batch then holds no packet more (it may hold the block).
  CapturedPacket* appendInPlace(const PacketHeader& header, const std::uint8_t* bytes, ReadBlock& block) {
    if (header.caplen > 0 && &block != lastBlock_) holdBlock(block);
    auto* packet =
        new (take(sizeof(CapturedPacket))) CapturedPacket{header, header.caplen > 0 ? bytes : nullptr, nullptr};
    link(packet);
    return packet;
  }

  bool empty() const { return first == nullptr; }
  // At its bound of packets, or of bytes: of read blocks and chunks, or of chunks with the last
  // one nearly used up.
  bool full() const {
    return packetCount >= kMaxPackets ||
           (bytes() >= kMaxBytes && (blockBytes_ > 0 || static_cast<std::size_t>(end_ - cursor_) < kSmallRoom));
  }
  std::size_t size() const { return packetCount; }
  // The memory the batch's packets take: every chunk and read block it holds, whole.
  std::size_t bytes() const { return chunkBytes_ + blockBytes_; }

  CapturedPacket* first = nullptr;
  CapturedPacket* last = nullptr;

 private:
  struct Chunk {
    Chunk* older;
    std::size_t capacity;  // bytes after this header
  };
  // A read block the batch holds, noted in the arena.
  struct BlockHold {
    ReadBlock* block;
    BlockHold* older;
  };
  static constexpr std::size_t kChunkCapacity = kChunkSize - sizeof(Chunk);
  // Room in the last chunk below which a batch at its chunk bound takes no more packets.
  static constexpr std::size_t kSmallRoom = 2048;

  // A packet's record followed by its bytes, rounded so that the next record stays aligned.
  static constexpr std::size_t packetFootprint(std::uint32_t caplen) {
    constexpr std::size_t align = alignof(CapturedPacket);
    return sizeof(CapturedPacket) + ((std::size_t{caplen} + align - 1) & ~(align - 1));
  }
  std::byte* placeInNewChunk(std::size_t need);
  // Room for `need` bytes of the arena.
  std::byte* take(std::size_t need) {
    std::byte* place = static_cast<std::size_t>(end_ - cursor_) >= need ? cursor_ : placeInNewChunk(need);
    if (place == cursor_) cursor_ += need;
    return place;
  }
  void link(CapturedPacket* packet) {
    if (last) {
      last->next = packet;
    } else {
      first = packet;
    }
    last = packet;
    ++packetCount;
  }
  void holdBlock(ReadBlock& block);

  Chunk* chunks_ = nullptr;               // newest first
  BlockHold* holds_ = nullptr;            // newest first
  const ReadBlock* lastBlock_ = nullptr;  // the block of the newest hold
  std::byte* cursor_ = nullptr;
  std::byte* end_ = nullptr;
  std::size_t packetCount = 0;
  std::size_t chunkBytes_ = 0;
  std::size_t blockBytes_ = 0;
};

}  // namespace qvt
