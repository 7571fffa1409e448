// Batches whose packets carry a number, so that a test can tell them apart after they travelled.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "capture/packet_batch.hpp"

namespace qvt::test {

inline std::unique_ptr<PacketBatch> numberedBatch(std::uint32_t number, std::uint32_t packets = 1) {
  auto batch = std::make_unique<PacketBatch>();
  std::uint8_t bytes[4];
  std::memcpy(bytes, &number, sizeof number);
  for (std::uint32_t i = 0; i < packets; ++i) batch->append(PacketHeader{0, 0, sizeof bytes, sizeof bytes}, bytes);
  return batch;
}

inline std::uint32_t numberOf(const PacketBatch& batch) {
  std::uint32_t number = 0;
  std::memcpy(&number, batch.first->data, sizeof number);
  return number;
}

}  // namespace qvt::test
