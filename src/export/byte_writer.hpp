// Writes big-endian fields into a fixed buffer. A field that does not fit is not written, and
// from then on the writer refuses every write, so a packet can never grow past its buffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qvt {

// Writes big-endian fields one after another into room checked for all of them (ByteWriter::room()):
// no look at the room per field, so that a record of a dozen fields compiles to a dozen stores.
// Whoever uses it proves at compile time that the fields fit the room. ByteWriter writes each
// field through it, once the field's own room is checked.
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

class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

  void u8(std::uint8_t value) {
    if (std::uint8_t* at = room(1)) UncheckedByteWriter(at).u8(value);
  }
  void u16(std::uint16_t value) {
    if (std::uint8_t* at = room(2)) UncheckedByteWriter(at).u16(value);
  }
  void u32(std::uint32_t value) {
    if (std::uint8_t* at = room(4)) UncheckedByteWriter(at).u32(value);
  }
  void u64(std::uint64_t value) {
    if (std::uint8_t* at = room(8)) UncheckedByteWriter(at).u64(value);
  }
  // Bytes that are already in wire order, such as captured addresses.
  void bytes(const void* data, std::size_t size) {
    std::uint8_t* at = room(size);
    if (at != nullptr && size > 0) UncheckedByteWriter(at).bytes(data, size);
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

}  // namespace qvt
