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
// The link type's low bits; the high ones tell of a frame check sequence, which the library
// ignores as well.
constexpr std::uint32_t kLinkTypeMask = 0x03FFFFFF;
constexpr std::uint32_t kLinkTypeEthernet = 1;

std::uint16_t shortField(const std::uint8_t* at, bool big) {
  return static_cast<std::uint16_t>(big ? (at[0] << 8 | at[1]) : (at[1] << 8 | at[0]));
}

// As the library takes it: a length of 0 or one too large for its int means "the largest".
std::uint32_t snapshotLengthOf(std::uint32_t snaplen) {
  return snaplen == 0 || snaplen > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
             ? ClassicCaptureReader::kMaxCaptured
             : snaplen;
}

}  // namespace

int ClassicCaptureReader::byteOrder(const std::uint8_t* header) {
  const std::uint32_t little = littleEndian(header);
  if (little == kMicrosecondMagic || little == kNanosecondMagic) return 1;
  const std::uint32_t big = bigEndian(header);
  if (big == kMicrosecondMagic || big == kNanosecondMagic) return 2;
  return 0;
}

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
      snapshot_(snapshotLengthOf(field(header + 16))),
      wholeLimit_(std::min(snapshot_, kMaxCaptured)),
      blocks_(read, context, std::max(blockSize, 2 * kMaxRecord), kMaxRecord, ahead) {}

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

bool ClassicCaptureReader::fill(std::size_t need) {
  // A block that is not the file's last holds at least one largest record after its room.
  while (end_ - cursor_ < need) {
    if (atEnd_ || !takeNextBlock()) return false;
  }
  return true;
}

ClassicCaptureReader::Next ClassicCaptureReader::nextRecord(pcap_pkthdr& header, const u_char*& bytes) {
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
  const std::uint32_t captured = field(record + 8);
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
  cursor_ += kRecordHeaderSize + captured;
  // A record longer than the snapshot length is cut to it, the rest skipped, as the library does:
  // the length is a hint that old systems got wrong.
  handOut(record, std::min(captured, snapshot_), header, bytes);
  return Next::Packet;
}

}  // namespace qvt
