// Big-endian fields of the fuzz inputs and of the export packets they produce.
#pragma once

#include <cstdint>
#include <vector>

namespace qvt::fuzz {

// The shift works on the promoted int, so bytes 0x01 0x02 give 258. The caller must ensure that
// two bytes are readable.
inline std::uint16_t be16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// Each byte is widened to unsigned before shifting, since a first byte of 0x80 or more would not
// fit a signed int.
inline std::uint32_t be32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | static_cast<std::uint32_t>(at[3]);
}

inline void appendBe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void appendBe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace qvt::fuzz
