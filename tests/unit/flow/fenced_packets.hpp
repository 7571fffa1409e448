// Packets whose bytes each sit in a heap block of exactly their captured length, so that the
// address sanitizer reports any read past a frame's end (inside a batch's arena it could not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/packet_batch.hpp"

namespace qvt::test {

class FencedPackets {
 public:
  // Copies `captured` bytes of `frame` (all of them when `captured` is absent); the wire length
  // is `wireLength`, or the frame's size.
  CapturedPacket& add(const std::vector<std::uint8_t>& frame, std::optional<std::size_t> captured = std::nullopt,
                      std::optional<std::uint32_t> wireLength = std::nullopt, std::int32_t tsSec = 1,
                      std::int32_t tsUsec = 0);
  CapturedPacket& add(const PacketHeader& header, const std::uint8_t* bytes);

  std::size_t size() const { return packets_.size(); }
  CapturedPacket& operator[](std::size_t i) { return packets_[i]; }

  // Links packets [begin, end) into one list in order and returns its first packet (null when
  // empty). Links made earlier for other ranges stay as they are.
  const CapturedPacket* link(std::size_t begin, std::size_t end);
  const CapturedPacket* linkAll() { return link(0, packets_.size()); }

 private:
  std::deque<CapturedPacket> packets_;  // a deque: adding never moves a packet already linked
  std::vector<std::unique_ptr<std::uint8_t[]>> bytes_;
};

// Every packet of a capture file, through the capture library. Null with `error` set when the
// file cannot be opened; a read error ends the packets there and sets `error`.
std::unique_ptr<FencedPackets> readCaptureFile(const std::string& path, std::string& error);

// The folder of real captures, or empty when it is missing.
std::string corpusFolder();
// The capture files of the corpus folder, sorted by name.
std::vector<std::string> corpusCaptures();

}  // namespace qvt::test
