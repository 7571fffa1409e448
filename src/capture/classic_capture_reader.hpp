// A reader of classic capture files (the format before pcapng: microsecond or nanosecond times,
// either byte order) that reads large blocks and hands out each packet where it lies in the
// block, instead of the capture library's two reads and one copy per packet. The blocks are
// shared: whoever keeps a packet past the next call holds the block it lies in. It gives exactly the
// packets, times and lengths the library gives for the same file, and stops where the library
// stops, with the library's words; a file it does not know (pcapng, another version or link
// type) is left to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
  // A block of one pooled chunk: 1 MiB with its bookkeeping.
  static std::size_t defaultBlock() { return ReadBlock::pooledCapacity(); }

  // Fills `into` with up to `size` bytes of the file after those read so far: the bytes read, 0 at
  // the end of the file, -1 on an error (errno tells which).
  using ReadBytes = std::ptrdiff_t (*)(void* context, std::uint8_t* into, std::size_t size);

  // Whether these first bytes of a file are a header this reader reads: a classic file of version
  // 2.4 with an Ethernet link. Anything else goes to the library.
  static bool knows(const std::uint8_t* header, std::size_t size);

  // `header` is the file's first kFileHeaderSize bytes, for which knows() holds; `read` gives the
  // bytes after it. Block sizes below one largest record are raised to it. Throws std::bad_alloc.
  ClassicCaptureReader(const std::uint8_t* header, ReadBytes read, void* context, std::size_t blockSize);
  ClassicCaptureReader(const std::uint8_t* header, ReadBytes read, void* context)
      : ClassicCaptureReader(header, read, context, defaultBlock()) {}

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
  // Makes at least `need` bytes available from cursor_ on, reading blocks; false when the file
  // ends (or fails) first.
  bool fill(std::size_t need);
  // Goes on in a fresh block, with the bytes not handed out yet at its start: the old block's
  // packets may still be held.
  bool moveToNewBlock();

  struct Release {
    void operator()(ReadBlock* block) const noexcept { block->release(); }
  };
  std::uint32_t field(const std::uint8_t* at) const;
  std::int64_t timeField(const std::uint8_t* at) const;

  ReadBytes read_;
  void* context_;
  bool swapped_ = false;
  bool nanoseconds_ = false;
  std::uint32_t snapshot_ = 0;
  std::size_t blockSize_;
  std::unique_ptr<ReadBlock, Release> block_;
  std::size_t cursor_ = 0;  // first byte not handed out yet
  std::size_t end_ = 0;     // one past the last byte read
  bool atEnd_ = false;      // the file gave its last byte, or failed
  int readError_ = 0;       // errno of a failed read
  Next finished_ = Next::Packet;
  std::string errorText_;
};

}  // namespace qvt
