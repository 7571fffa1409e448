// The one way to read a captured frame: headers are handed out only as views that are known to
// hold every byte of the header, and fields are read from a view at offsets checked when compiling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace qvt {

class FrameReader;

// `Size` captured bytes of one header. Only FrameReader makes views, after it has checked that the
// capture holds all of them, so a field read can never pass the end of the frame.
template <std::size_t Size>
class HeaderView {
 public:
  static constexpr std::size_t kSize = Size;

  template <std::size_t Offset>
  [[nodiscard]] std::uint8_t u8() const {
    static_assert(Offset < Size, "field lies outside the header");
    return bytes_[Offset];
  }

  // A big-endian field, in host order.
  template <std::size_t Offset>
  [[nodiscard]] std::uint16_t be16() const {
    static_assert(Offset + 2 <= Size, "field lies outside the header");
    return static_cast<std::uint16_t>((bytes_[Offset] << 8) | bytes_[Offset + 1]);
  }

  // Bytes exactly as captured (addresses stay in network order).
  template <std::size_t Offset, std::size_t Count>
  void copyBytes(void* out) const {
    static_assert(Offset + Count <= Size, "field lies outside the header");
    std::memcpy(out, bytes_ + Offset, Count);
  }

 private:
  friend class FrameReader;
  explicit HeaderView(const std::uint8_t* bytes) : bytes_(bytes) {}

  const std::uint8_t* bytes_;
};

class FrameReader {
 public:
  // `data` holds `capturedLength` bytes; it may be null when nothing was captured.
  FrameReader(const std::uint8_t* data, std::uint32_t capturedLength) : data_(data), capturedLength_(capturedLength) {}

  // The `Size` bytes that start `offset` bytes into the frame, or nothing when the capture ends
  // before the last of them.
  template <std::size_t Size>
  [[nodiscard]] std::optional<HeaderView<Size>> header(std::size_t offset) const {
    static_assert(Size > 0);
    // What is left after `offset` is computed only once `offset` is known to lie in the frame, so
    // it cannot wrap.
    if (offset > capturedLength_) return std::nullopt;
    if (capturedLength_ - offset < Size) return std::nullopt;
    return HeaderView<Size>(data_ + offset);
  }

  [[nodiscard]] std::size_t capturedLength() const { return capturedLength_; }

 private:
  const std::uint8_t* data_;
  std::size_t capturedLength_;
};

}  // namespace qvt
