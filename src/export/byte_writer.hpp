// Writes big-endian fields into a fixed buffer. A field that does not fit is not written, and
// from then on the writer refuses every write, so a packet can never grow past its buffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qvt {

class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

  void u8(std::uint8_t value) {
    if (!fits(1)) return;
    buffer_[position_++] = value;
  }
  void u16(std::uint16_t value) {
    if (!fits(2)) return;
    buffer_[position_] = static_cast<std::uint8_t>(value >> 8);
    buffer_[position_ + 1] = static_cast<std::uint8_t>(value);
    position_ += 2;
  }
  void u32(std::uint32_t value) {
    if (!fits(4)) return;
    buffer_[position_] = static_cast<std::uint8_t>(value >> 24);
    buffer_[position_ + 1] = static_cast<std::uint8_t>(value >> 16);
    buffer_[position_ + 2] = static_cast<std::uint8_t>(value >> 8);
    buffer_[position_ + 3] = static_cast<std::uint8_t>(value);
    position_ += 4;
  }
  void u64(std::uint64_t value) {
    if (!fits(8)) return;
    // One byte swap and one store: a cycle writes two of these per record, millions of records.
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    std::memcpy(buffer_.data() + position_, &value, 8);
    position_ += 8;
  }
  // Bytes that are already in wire order, such as captured addresses.
  void bytes(const void* data, std::size_t size) {
    if (!fits(size)) return;
    if (size > 0) std::memcpy(buffer_.data() + position_, data, size);
    position_ += size;
  }
  void zeros(std::size_t size) {
    if (!fits(size)) return;
    if (size > 0) std::memset(buffer_.data() + position_, 0, size);
    position_ += size;
  }

  // Room for `size` bytes that the caller fills itself, such as a record of a known size: their
  // start, or nullptr (and the writer refuses every write from then on) when they do not fit.
  std::uint8_t* room(std::size_t size) {
    if (!fits(size)) return nullptr;
    std::uint8_t* start = buffer_.data() + position_;
    position_ += size;
    return start;
  }

  std::size_t position() const { return position_; }
  // False once a write did not fit; the bytes written before it stay as they are.
  bool ok() const { return !failed_; }

 private:
  bool fits(std::size_t size) {
    if (failed_ || buffer_.size() - position_ < size) {
      failed_ = true;
      return false;
    }
    return true;
  }

  std::span<std::uint8_t> buffer_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// Writes big-endian fields one after another into room a ByteWriter has checked for all of them
// (room()): no look at the room per field, so that a record of a dozen fields compiles to a dozen
// stores. Whoever uses it proves at compile time that the fields fit the room.
class UncheckedByteWriter {
 public:
  explicit UncheckedByteWriter(std::uint8_t* at) : at_(at) {}

  void u8(std::uint8_t value) { *at_++ = value; }
  void u16(std::uint16_t value) {
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap16(value);
    store(&value, 2);
  }
  void u32(std::uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap32(value);
    store(&value, 4);
  }
  void u64(std::uint64_t value) {
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    store(&value, 8);
  }
  void bytes(const void* data, std::size_t size) { store(data, size); }

 private:
  void store(const void* data, std::size_t size) {
    std::memcpy(at_, data, size);
    at_ += size;
  }

  std::uint8_t* at_;
};

}  // namespace qvt
