/*
 * Hands out a file's blocks in order, reading each on the caller's thread or ahead on two threads,
 * one for the even blocks and one for the odd. Block k goes into slot k % kAhead, and next()
 * empties the slots in turn and wakes the readers. The mutex guards the slots and counters, while
 * the reads run outside it.
 */
#include "capture/file_blocks.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

namespace qvt {

FileBlocks::FileBlocks(ReadAt read, void* context, std::size_t capacity, std::size_t room, ReadAhead ahead)
    : read_(read), context_(context), capacity_(capacity), room_(room) {
  if (ahead == ReadAhead::No) return;
  try {
    for (std::size_t i = 0; i < kThreads; ++i) readers_[i] = std::thread([this, i] { readAhead(i); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // Every thread reads its share of the blocks: without all of them, the blocks are read in turn.
    stopThreads();
  }
}

FileBlocks::~FileBlocks() { stopThreads(); }

void FileBlocks::stopThreads() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& reader : readers_) {
    if (reader.joinable()) reader.join();
  }
  // The readers are joined by now, so the slots are touched without the lock.
  for (Slot& slot : slots_) {
    if (slot.ready && slot.block.block) slot.block.block->release();
    slot = Slot{};
  }
}

FileBlock FileBlocks::readBlock(std::uint64_t index) const {
  FileBlock filled;
  try {
    filled.block = ReadBlock::make(capacity_);
  } catch (const std::bad_alloc&) {
    filled.last = true;
    filled.error = ENOMEM;
    return filled;
  }
  std::uint8_t* const bytes = filled.block->bytes() + room_;
  const std::size_t space = capacity_ - room_;
  // Depends on the index alone, so threads need no shared position: with capacity 100 and room 20,
  // block 3 starts at 240.
  const std::uint64_t offset = index * space;
  while (filled.size < space) {
    const std::ptrdiff_t got = read_(context_, bytes + filled.size, space - filled.size, offset + filled.size);
    if (got > 0) {
      filled.size += std::min(static_cast<std::size_t>(got), space - filled.size);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // An errno of 0 becomes EIO, or the failure would pass for a plain end of file.
      if (got < 0) filled.error = errno != 0 ? errno : EIO;
      filled.last = true;
      break;
    }
  }
  return filled;
}

void FileBlocks::readAhead(std::uint64_t first) {
  for (std::uint64_t index = first;; index += kThreads) {
    {
      std::unique_lock lock(mutex_);
      // Its slot is free once the block kAhead before it was taken.
      changed_.wait(lock, [&] { return stop_ || index < taken_ + kAhead || index > lastIndex_; });
      if (stop_ || index > lastIndex_) return;
    }
    const FileBlock filled = readBlock(index);
    {
      std::lock_guard lock(mutex_);
      slots_[index % kAhead] = Slot{filled, true};
      // Both threads may meet the end; the lower index wins, and blocks before it are still read.
      if (filled.last) lastIndex_ = std::min(lastIndex_, index);
    }
    changed_.notify_all();
    if (filled.last) return;
  }
}

FileBlock FileBlocks::next() {
  // The readers stop after the last block, so waiting on another slot would never end.
  if (lastTaken_) return {nullptr, 0, true, lastError_};
  FileBlock taken;
  if (!threaded_) {
    taken = readBlock(nextIndex_);
  } else {
    {
      std::unique_lock lock(mutex_);
      Slot& slot = slots_[nextIndex_ % kAhead];
      changed_.wait(lock, [&] { return slot.ready; });
      taken = slot.block;
      // The taker now holds the block; emptying the slot keeps stopThreads() from releasing it
      // too.
      slot = Slot{};
      ++taken_;
    }
    changed_.notify_all();
  }
  ++nextIndex_;
  lastTaken_ = taken.last;
  lastError_ = taken.error;
  return taken;
}

}  // namespace qvt
