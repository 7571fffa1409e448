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

ClassicCaptureReader::ClassicCaptureReader(const std::uint8_t* header, ReadBytes read, void* context,
                                           std::size_t blockSize)
    : read_(read),
      context_(context),
      swapped_(byteOrder(header) == 2),
      nanoseconds_(littleEndian(header) == kNanosecondMagic || bigEndian(header) == kNanosecondMagic),
      blockSize_(std::max(blockSize, kRecordHeaderSize + kMaxCaptured)),
      block_(ReadBlock::make(blockSize_)) {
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

bool ClassicCaptureReader::moveToNewBlock() {
  ReadBlock* fresh = nullptr;
  try {
    fresh = ReadBlock::make(blockSize_);
  } catch (const std::bad_alloc&) {
    readError_ = ENOMEM;
    atEnd_ = true;
    return false;
  }
  std::memcpy(fresh->bytes(), block_->bytes() + cursor_, end_ - cursor_);
  end_ -= cursor_;
  cursor_ = 0;
  block_.reset(fresh);
  return true;
}

bool ClassicCaptureReader::fill(std::size_t need) {
  if (end_ - cursor_ >= need) return true;
  // need never exceeds a block: a record is at most its header and kMaxCaptured bytes. The bytes
  // before cursor_ were handed out and may be held: they are never written again.
  if (blockSize_ - cursor_ < need && !atEnd_ && !moveToNewBlock()) return false;
  std::uint8_t* const bytes = block_->bytes();
  while (end_ - cursor_ < need && !atEnd_) {
    const std::ptrdiff_t got = read_(context_, bytes + end_, blockSize_ - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(std::min<std::ptrdiff_t>(got, static_cast<std::ptrdiff_t>(blockSize_ - end_)));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      if (got < 0) readError_ = errno != 0 ? errno : EIO;
      atEnd_ = true;
    }
  }
  return end_ - cursor_ >= need;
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
