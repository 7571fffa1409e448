#include "capture/packet_batch.hpp"

#include <new>

#include "capture/block_pool.hpp"

namespace qvt {
namespace {

// Up to 16 idle chunks (16 MiB) wait for reuse: the chunks of two batches, which come back
// before the producer needs them again. What a burst or a replay's read-ahead took beyond that
// leaves the process as its batches are released: chunks are pages of the system's, not heap
// memory, which would keep the high-water mark of every burst.
BlockPool& chunkPool() {
  static auto* const pool = new BlockPool(PacketBatch::kChunkSize, 16, BlockPool::Source::Pages);
  return *pool;
}

BlockPool& batchPool() {
  static auto* const pool = new BlockPool(sizeof(PacketBatch), 1024);
  return *pool;
}

}  // namespace

// The class is final: every batch object has the size of the pool's blocks.
void* PacketBatch::operator new(std::size_t /*size*/) { return batchPool().acquire(); }

void PacketBatch::operator delete(void* memory) noexcept { batchPool().release(memory); }

std::size_t ReadBlock::pooledCapacity() { return PacketBatch::kChunkSize - sizeof(ReadBlock); }

ReadBlock* ReadBlock::make(std::size_t capacity) {
  void* memory = capacity == pooledCapacity() ? chunkPool().acquire() : ::operator new(sizeof(ReadBlock) + capacity);
  return new (memory) ReadBlock(capacity);
}

void ReadBlock::release() noexcept {
  // The holder that lets go last sees every other holder's use of the bytes before it frees them.
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const bool pooled = capacity_ == pooledCapacity();
  this->~ReadBlock();
  if (pooled) {
    chunkPool().release(this);
  } else {
    ::operator delete(this);
  }
}

void PacketBatch::holdBlock(ReadBlock& block) {
  auto* hold = new (take(sizeof(BlockHold))) BlockHold{&block, holds_};
  block.hold();
  holds_ = hold;
  lastBlock_ = &block;
  blockBytes_ += block.footprint();
}

PacketBatch::~PacketBatch() {
  // The holds lie in the chunks: they go first.
  for (BlockHold* hold = holds_; hold; hold = hold->older) hold->block->release();
  for (Chunk* chunk = chunks_; chunk;) {
    Chunk* older = chunk->older;
    if (chunk->capacity == kChunkCapacity) {
      chunkPool().release(chunk);
    } else {
      ::operator delete(chunk);
    }
    chunk = older;
  }
}

std::byte* PacketBatch::placeInNewChunk(std::size_t need) {
  if (need > kChunkCapacity) {
    // A packet larger than a chunk gets a chunk of its own to the side; the current chunk stays
    // current, so its free space is not lost.
    auto* own = new (::operator new(sizeof(Chunk) + need)) Chunk{chunks_, need};
    chunks_ = own;
    chunkBytes_ += sizeof(Chunk) + need;
    return reinterpret_cast<std::byte*>(own + 1);
  }
  auto* chunk = new (chunkPool().acquire()) Chunk{chunks_, kChunkCapacity};
  chunks_ = chunk;
  chunkBytes_ += kChunkSize;
  cursor_ = reinterpret_cast<std::byte*>(chunk + 1);
  end_ = cursor_ + kChunkCapacity;
  return cursor_;
}

}  // namespace qvt
