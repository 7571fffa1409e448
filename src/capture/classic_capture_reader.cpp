#include "capture/classic_capture_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace qvt {
namespace {

constexpr std::uint32_t kMicrosecondMagic = 0xa1b2c3d4;
constexpr std::uint32_t kNanosecondMagic = 0xa1b23c4d;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::size_t kCacheLine = 64;
// How far ahead of the next record the block is brought into the cache.
constexpr std::size_t kPrefetchDistance = std::size_t{8} << 10;
// The link type's low bits; the high ones tell of a frame check sequence, which the library
// ignores as well.
constexpr std::uint32_t kLinkTypeMask = 0x03FFFFFF;
constexpr std::uint32_t kLinkTypeEthernet = 1;

std::uint32_t littleEndian(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}
std::uint32_t bigEndian(const std::uint8_t* at) {
  return std::uint32_t{at[3]} | std::uint32_t{at[2]} << 8 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[0]} << 24;
}
std::uint16_t shortField(const std::uint8_t* at, bool big) {
  return static_cast<std::uint16_t>(big ? (at[0] << 8 | at[1]) : (at[1] << 8 | at[0]));
}

// Which byte order the magic number is in: 0 none known, 1 little-endian, 2 big-endian.
int byteOrder(const std::uint8_t* header) {
  const std::uint32_t little = littleEndian(header);
  if (little == kMicrosecondMagic || little == kNanosecondMagic) return 1;
  const std::uint32_t big = bigEndian(header);
  if (big == kMicrosecondMagic || big == kNanosecondMagic) return 2;
  return 0;
}

}  // namespace

bool ClassicCaptureReader::knows(const std::uint8_t* header, std::size_t size) {
  if (size < kFileHeaderSize) return false;
  const int order = byteOrder(header);
  if (order == 0) return false;
  const bool big = order == 2;
  // Files before 2.4 may have their two lengths swapped, which the library mends by guessing.
  if (shortField(header + 4, big) != 2 || shortField(header + 6, big) != 4) return false;
  const std::uint32_t linkType = big ? bigEndian(header + 20) : littleEndian(header + 20);
  return (linkType & kLinkTypeMask) == kLinkTypeEthernet;
}

ClassicCaptureReader::ClassicCaptureReader(const std::uint8_t* header, ReadAt read, void* context,
                                           std::size_t blockSize, ReadAhead ahead)
    : swapped_(byteOrder(header) == 2),
      nanoseconds_(littleEndian(header) == kNanosecondMagic || bigEndian(header) == kNanosecondMagic),
      blocks_(read, context, std::max(blockSize, 2 * kMaxRecord), kMaxRecord, ahead) {
  // As the library takes it: a length of 0 or one too large for its int means "the largest".
  const std::uint32_t snaplen = field(header + 16);
  snapshot_ = snaplen == 0 || snaplen > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                  ? kMaxCaptured
                  : snaplen;
}

std::uint32_t ClassicCaptureReader::field(const std::uint8_t* at) const {
  return swapped_ ? bigEndian(at) : littleEndian(at);
}

std::int64_t ClassicCaptureReader::timeField(const std::uint8_t* at) const {
  const std::uint32_t value = field(at);
  return swapped_ ? std::int64_t{value} : std::int64_t{static_cast<std::int32_t>(value)};
}

bool ClassicCaptureReader::takeNextBlock() {
  const FileBlock next = blocks_.next();
  atEnd_ = next.last;
  readError_ = next.error;
  if (!next.block) return false;
  // The rest is shorter than the record it starts, so shorter than the room.
  const std::size_t rest = end_ - cursor_;
  const std::size_t start = blocks_.room() - rest;
  if (rest > 0) std::memcpy(next.block->bytes() + start, block_->bytes() + cursor_, rest);
  block_.reset(next.block);
  cursor_ = start;
  end_ = blocks_.room() + next.size;
  prefetched_ = start;
  return true;
}

void ClassicCaptureReader::prefetchAhead() {
  // Each record header says where the next one starts, so without a hint the loads of a block
  // that another core read wait one after the other; the lines ahead are asked for all at once.
#if defined(__GNUC__) || defined(__clang__)
  const std::size_t until = std::min(cursor_ + kPrefetchDistance, end_);
  const std::uint8_t* const bytes = block_->bytes();
  for (; prefetched_ < until; prefetched_ += kCacheLine) __builtin_prefetch(bytes + prefetched_, 0, 3);
#endif
}

bool ClassicCaptureReader::fill(std::size_t need) {
  // A block that is not the file's last holds at least one largest record after its room.
  while (end_ - cursor_ < need) {
    if (atEnd_ || !takeNextBlock()) return false;
  }
  return true;
}

ClassicCaptureReader::Next ClassicCaptureReader::next(pcap_pkthdr& header, const u_char*& bytes) {
  if (finished_ != Next::Packet) return finished_;
  const auto fail = [&](std::string text) {
    errorText_ = std::move(text);
    finished_ = Next::Damaged;
    return finished_;
  };
  const auto readFailure = [&] { return fail(std::string("error reading dump file: ") + std::strerror(readError_)); };

  if (!fill(kRecordHeaderSize)) {
    if (readError_ != 0) return readFailure();
    const std::size_t left = end_ - cursor_;
    if (left == 0) {
      finished_ = Next::End;
      return finished_;
    }
    return fail("truncated dump file; tried to read " + std::to_string(kRecordHeaderSize) + " header bytes, only got " +
                std::to_string(left));
  }
  const std::uint8_t* record = block_->bytes() + cursor_;
  // As the library reads them on the little-endian machines we build for: signed in a
  // little-endian file, unsigned in a big-endian one.
  const std::int64_t seconds = timeField(record);
  const std::int64_t fraction = timeField(record + 4);
  std::uint32_t captured = field(record + 8);
  const std::uint32_t wire = field(record + 12);
  if (captured > kMaxCaptured) {
    if (captured > snapshot_) {
      return fail("invalid packet capture length " + std::to_string(captured) + ", bigger than snaplen of " +
                  std::to_string(snapshot_));
    }
    return fail("invalid packet capture length " + std::to_string(captured) + ", bigger than maximum of " +
                std::to_string(kMaxCaptured));
  }
  if (!fill(kRecordHeaderSize + captured)) {
    if (readError_ != 0) return readFailure();
    // The library reads a record longer than the snapshot length in two steps, the snapshot
    // length first, and names the step that came short.
    const std::size_t got = end_ - cursor_ - kRecordHeaderSize;
    const std::uint32_t tried = captured > snapshot_ && got < snapshot_ ? snapshot_ : captured;
    return fail("truncated dump file; tried to read " + std::to_string(tried) + " captured bytes, only got " +
                std::to_string(got));
  }
  record = block_->bytes() + cursor_;
  bytes = record + kRecordHeaderSize;
  cursor_ += kRecordHeaderSize + captured;
  prefetchAhead();
  // A record longer than the snapshot length is cut to it, the rest skipped, as the library does:
  // the length is a hint that old systems got wrong.
  captured = std::min(captured, snapshot_);
  header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(seconds);
  header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(nanoseconds_ ? fraction / 1000 : fraction);
  header.caplen = captured;
  header.len = wire;
  return Next::Packet;
}

}  // namespace qvt
