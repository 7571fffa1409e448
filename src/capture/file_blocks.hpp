// The blocks of a file in the file's order, each read as full as the file allows, for a reader
// that takes its records where they lie. Each block leaves room before its bytes, where the
// reader puts the start of a record that the previous block's end cut, so that every record lies
// whole in one block. The blocks are read in turn when asked for, or ahead on threads of their
// own, each reading every other block at its place in the file, so that the kernel's copy of the
// file overlaps the reader's work on the blocks before and is itself shared out.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "capture/packet_batch.hpp"

namespace qvt {

// Fills `into` with up to `size` bytes of the file from `offset` on (counted from where the
// blocks start): the bytes read, 0 at the end of the file, -1 on an error (errno tells which).
// Called from the reading threads, at once, for different places.
using ReadAt = std::ptrdiff_t (*)(void* context, std::uint8_t* into, std::size_t size, std::uint64_t offset);

enum class ReadAhead : std::uint8_t { No, OnThreads };

struct FileBlock {
  ReadBlock* block = nullptr;  // held for the taker; none after the end or when no block could be had
  std::size_t size = 0;        // bytes read, from room() on
  bool last = false;           // the file ended (or failed) in this block
  int error = 0;               // errno of a failed read (ENOMEM when no block could be had)
};

class FileBlocks {
 public:
  // Blocks of `capacity` bytes whose first `room` bytes are left free. Threads that cannot be
  // started leave the reading in turn.
  FileBlocks(ReadAt read, void* context, std::size_t capacity, std::size_t room, ReadAhead ahead);
  // Stops the reading ahead, after the reads under way, and lets go of the blocks not taken.
  ~FileBlocks();
  FileBlocks(const FileBlocks&) = delete;
  FileBlocks& operator=(const FileBlocks&) = delete;
  FileBlocks(FileBlocks&&) = delete;
  FileBlocks& operator=(FileBlocks&&) = delete;

  // The next block; after the last one, an empty last block with the same error.
  FileBlock next();
  std::size_t room() const { return room_; }

 private:
  static constexpr std::size_t kThreads = 2;
  // Blocks read ahead and not yet taken, at most.
  static constexpr std::size_t kAhead = 4;
  static constexpr std::uint64_t kNoLast = std::numeric_limits<std::uint64_t>::max();

  struct Slot {
    FileBlock block;
    bool ready = false;
  };

  // Block `index` of the file; any thread.
  FileBlock readBlock(std::uint64_t index) const;
  void readAhead(std::uint64_t first);
  void stopThreads() noexcept;

  ReadAt read_;
  void* context_;
  std::size_t capacity_;
  std::size_t room_;
  // Of the taker: the block next() gives next, and whether the last one was given.
  std::uint64_t nextIndex_ = 0;
  bool lastTaken_ = false;
  int lastError_ = 0;

  std::mutex mutex_;                   // guards the slots, taken_, lastIndex_ and stop_
  std::condition_variable changed_;    // with mutex_: a block was read or taken, or a stop asked
  std::array<Slot, kAhead> slots_{};   // block k waits in slot k % kAhead
  std::uint64_t taken_ = 0;            // blocks taken so far
  std::uint64_t lastIndex_ = kNoLast;  // the lowest block found to be the file's last
  bool stop_ = false;
  bool threaded_ = false;
  std::array<std::thread, kThreads> readers_;  // last: started once the rest is set
};

}  // namespace qvt
