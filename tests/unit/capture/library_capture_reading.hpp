// The capture library's reading of a capture file held in memory, for tests that compare our own
// reader with it. Kept apart from the code that uses the platform layer's declarations of the
// library, which share its names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvt::test {

using Bytes = std::vector<std::uint8_t>;

struct Packet {
  std::int64_t seconds = 0;
  std::int64_t micros = 0;
  std::uint32_t caplen = 0;
  std::uint32_t len = 0;
  Bytes bytes;
  bool operator==(const Packet&) const = default;
};

struct Reading {
  std::vector<Packet> packets;
  bool damaged = false;  // stopped with an error before the end
  std::string error;
};

// Every packet the library gives, and how it stopped.
Reading readWithLibrary(const Bytes& file);

}  // namespace qvt::test
