// A reader of classic capture files (the format before pcapng: microsecond or nanosecond times,
// either byte order) that reads large blocks and hands out each packet where it lies in the
// block, instead of the capture library's two reads and one copy per packet. The blocks are
// shared: whoever keeps a packet past the next call holds the block it lies in. The blocks may be
// read ahead on a thread of their own. It gives exactly the packets, times and lengths the
// library gives for the same file, and stops where the library stops, with the library's words;
// a file it does not know (pcapng, another version or link type) is left to the library.
#pragma once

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
  Next next(pcap_pkthdr& header, const u_char*& bytes);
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
  void prefetchAhead();
  std::uint32_t field(const std::uint8_t* at) const;
  std::int64_t timeField(const std::uint8_t* at) const;

  struct Release {
    void operator()(ReadBlock* block) const noexcept { block->release(); }
  };

  bool swapped_ = false;
  bool nanoseconds_ = false;
  std::uint32_t snapshot_ = 0;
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
