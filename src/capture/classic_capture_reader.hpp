// A reader of classic capture files (the format before pcapng: microsecond or nanosecond times,
// either byte order) that reads large blocks and hands out each packet where it lies in the
// block, instead of the capture library's two reads and one copy per packet. The blocks are
// shared: whoever keeps a packet past the next call holds the block it lies in. The blocks may be
// read ahead on threads of their own. It gives exactly the packets, times and lengths the
// library gives for the same file, and stops where the library stops, with the library's words;
// a file it does not know (pcapng, another version or link type) is left to the library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/file_blocks.hpp"
#include "capture/packet_batch.hpp"
#include "platform/pcap_api.hpp"

namespace qvt {

class ClassicCaptureReader {
 public:
  // Bytes of the file header.
  static constexpr std::size_t kFileHeaderSize = 24;
  // What the library takes as the snapshot length of an Ethernet file whose header gives none, and
  // the largest record it accepts.
  static constexpr std::uint32_t kMaxCaptured = std::uint32_t{256} << 10;
  // The largest record, and the room a block leaves before its bytes for the start of a record
  // cut by the previous block's end.
  static constexpr std::size_t kMaxRecord = 16 + kMaxCaptured;
  // A block of one pooled chunk: 1 MiB with its bookkeeping.
  static std::size_t defaultBlock() { return ReadBlock::pooledCapacity(); }

  // Whether these first bytes of a file are a header this reader reads: a classic file of version
  // 2.4 with an Ethernet link. Anything else goes to the library.
  static bool knows(const std::uint8_t* header, std::size_t size);

  // `header` is the file's first kFileHeaderSize bytes, for which knows() holds; `read` gives the
  // bytes after it, offset 0 being the first after the header (on threads of the reader's own when
  // the blocks are read ahead). Block sizes below twice the largest record are raised to that.
  ClassicCaptureReader(const std::uint8_t* header, ReadAt read, void* context, std::size_t blockSize,
                       ReadAhead ahead = ReadAhead::No);
  ClassicCaptureReader(const std::uint8_t* header, ReadAt read, void* context, ReadAhead ahead)
      : ClassicCaptureReader(header, read, context, defaultBlock(), ahead) {}

  enum class Next { Packet, End, Damaged };
  // The next packet: its header, and its bytes in block(), which stay as they are for as long as
  // the block is held; the reader lets go of it once it reads into another. End at the end of
  // the file; Damaged where the library would stop with an error, with its text in errorText().
  // After End or Damaged every call returns the same. A block that cannot be had ends the file
  // as a read error does.
  Next next(pcap_pkthdr& header, const u_char*& bytes) {
    // The usual record, here at once: whole in the block, no longer than the snapshot length.
    const std::size_t left = end_ - cursor_;
    if (finished_ == Next::Packet && left >= kRecordHeaderSize) {
      const std::uint8_t* record = block_->bytes() + cursor_;
      const std::uint32_t captured = field(record + 8);
      if (captured <= wholeLimit_ && left - kRecordHeaderSize >= captured) {
        cursor_ += kRecordHeaderSize + captured;
        handOut(record, captured, header, bytes);
        return Next::Packet;
      }
    }
    return nextRecord(header, bytes);
  }
  // The block that the bytes of the last packet lie in.
  ReadBlock& block() const { return *block_; }

  const std::string& errorText() const { return errorText_; }
  std::uint32_t snapshotLength() const { return snapshot_; }

 private:
  // Makes at least `need` bytes (at most kMaxRecord) available from cursor_ on, taking blocks;
  // false when the file ends (or fails) first.
  bool fill(std::size_t need);
  // Goes on in the next block, with the bytes not handed out yet put in the room before its own:
  // the old block's packets may still be held, so it is never written again.
  bool takeNextBlock();
  // Everything next() does not do at once: blocks, records cut to the snapshot, the end, damage.
  Next nextRecord(pcap_pkthdr& header, const u_char*& bytes);
  // The record at `record` (its header, then `captured` bytes), handed out as `captured` bytes.
  void handOut(const std::uint8_t* record, std::uint32_t captured, pcap_pkthdr& header, const u_char*& bytes) {
    // As the library reads them on the little-endian machines we build for: signed in a
    // little-endian file, unsigned in a big-endian one.
    const std::int64_t seconds = timeField(record);
    const std::int64_t fraction = timeField(record + 4);
    header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(seconds);
    header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(nanoseconds_ ? fraction / 1000 : fraction);
    header.len = field(record + 12);
    header.caplen = captured;
    bytes = record + kRecordHeaderSize;
    prefetchAhead();
  }
  void prefetchAhead() {
    // Each record header says where the next one starts, so without a hint the loads of a block
    // that another core read wait one after the other; the lines ahead are asked for all at once.
#if defined(__GNUC__) || defined(__clang__)
    const std::size_t until = std::min(cursor_ + kPrefetchDistance, end_);
    const std::uint8_t* const bytes = block_->bytes();
    for (; prefetched_ < until; prefetched_ += kCacheLine) __builtin_prefetch(bytes + prefetched_, 0, 3);
#endif
  }
  // Which byte order the magic number is in: 0 none known, 1 little-endian, 2 big-endian.
  static int byteOrder(const std::uint8_t* header);
  static std::uint32_t littleEndian(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
  }
  static std::uint32_t bigEndian(const std::uint8_t* at) {
    return std::uint32_t{at[3]} | std::uint32_t{at[2]} << 8 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[0]} << 24;
  }
  std::uint32_t field(const std::uint8_t* at) const { return swapped_ ? bigEndian(at) : littleEndian(at); }
  std::int64_t timeField(const std::uint8_t* at) const {
    const std::uint32_t value = field(at);
    return swapped_ ? std::int64_t{value} : std::int64_t{static_cast<std::int32_t>(value)};
  }

  static constexpr std::size_t kRecordHeaderSize = 16;
  static constexpr std::size_t kCacheLine = 64;
  // How far ahead of the next record the block is brought into the cache.
  static constexpr std::size_t kPrefetchDistance = std::size_t{8} << 10;

  struct Release {
    void operator()(ReadBlock* block) const noexcept { block->release(); }
  };

  bool swapped_ = false;
  bool nanoseconds_ = false;
  std::uint32_t snapshot_ = 0;
  // The longest record handed out whole: the snapshot length, at most the largest record.
  std::uint32_t wholeLimit_ = 0;
  FileBlocks blocks_;
  std::unique_ptr<ReadBlock, Release> block_;  // none before the first block
  std::size_t cursor_ = 0;                     // first byte not handed out yet
  std::size_t end_ = 0;                        // one past the last byte read
  std::size_t prefetched_ = 0;                 // bytes of the block from here on were not asked into the cache yet
  bool atEnd_ = false;                         // the block is the file's last
  int readError_ = 0;                          // errno of a failed read
  Next finished_ = Next::Packet;
  std::string errorText_;
};

}  // namespace qvt
