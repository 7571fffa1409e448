#include "capture/packet_batch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace qvt {
namespace {

// The seed shifts the pattern, so neighbouring packets differ: seed 1 starts at 31, seed 2 at 62.
// Values wrap at 256.
std::vector<std::uint8_t> bytesOf(std::uint32_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return bytes;
}

// len is 4 more than caplen, so that a mix-up of the two fields shows.
PacketHeader headerOf(std::uint32_t caplen, std::int32_t second = 1700000000) {
  return PacketHeader{second, 250000, caplen, caplen + 4};
}

TEST(PacketBatch, CopiesHeaderAndExactlyCaplenBytes) {
  // Four bytes more than caplen, so the source is longer than what may be copied.
  std::vector<std::uint8_t> source = bytesOf(64, 1);
  PacketBatch batch;
  const CapturedPacket* packet = batch.append(headerOf(60), source.data());
  source.assign(source.size(), 0xee);  // the capture library reuses its buffer

  EXPECT_EQ(packet->header.tsSec, 1700000000);
  EXPECT_EQ(packet->header.tsUsec, 250000);
  EXPECT_EQ(packet->header.caplen, 60u);
  EXPECT_EQ(packet->header.len, 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(packet->data, packet->data + 60), std::vector<std::uint8_t>(bytesOf(60, 1)));
  EXPECT_EQ(packet->next, nullptr);
  EXPECT_EQ(batch.first, packet);
  EXPECT_EQ(batch.last, packet);
  EXPECT_EQ(batch.size(), 1u);
}

// A packet without captured bytes still counts as a packet: it has a header and a null data
// pointer.
TEST(PacketBatch, ZeroCaplenGivesPacketWithoutBytes) {
  PacketBatch batch;
  const std::uint8_t unused = 0;
  const CapturedPacket* packet = batch.append(headerOf(0), &unused);
  EXPECT_EQ(packet->data, nullptr);
  EXPECT_EQ(packet->header.caplen, 0u);
  EXPECT_FALSE(batch.empty());
}

TEST(PacketBatch, KeepsCaptureOrderAcrossManyChunks) {
  // About 15 MiB: the list runs through many chunks.
  auto batch = std::make_unique<PacketBatch>();
  constexpr std::uint32_t kCount = 10000;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Sizes run from 60 to 1418 in steps of 97 and start again every 15 packets, so records end at
    // varying places in a chunk.
    const std::uint32_t size = 60 + (i * 97) % 1455;
    // The temporary vector is gone after this statement, which is enough because append() copies
    // the bytes.
    batch->append(headerOf(size, static_cast<std::int32_t>(i)), bytesOf(size, i).data());
  }
  ASSERT_EQ(batch->size(), kCount);
  std::uint32_t i = 0;
  for (const CapturedPacket* packet = batch->first; packet; packet = packet->next, ++i) {
    const std::uint32_t size = 60 + (i * 97) % 1455;
    // The second holds the packet's index, so a lost or swapped packet is noticed even where sizes
    // agree.
    ASSERT_EQ(packet->header.tsSec, static_cast<std::int32_t>(i));
    ASSERT_EQ(packet->header.caplen, size);
    ASSERT_EQ(std::vector<std::uint8_t>(packet->data, packet->data + size), bytesOf(size, i)) << i;
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(packet) % alignof(CapturedPacket), 0u);
    if (!packet->next) {
      EXPECT_EQ(packet, batch->last);
    }
  }
  // The walk must also reach every packet; a list cut short would pass the checks inside the loop.
  EXPECT_EQ(i, kCount);
}

TEST(PacketBatch, PacketLargerThanChunkGetsRoomOfItsOwn) {
  PacketBatch batch;
  const auto small = bytesOf(100, 7);
  // Larger than a whole chunk, so it cannot fit even into a fresh one.
  const auto huge = bytesOf(static_cast<std::uint32_t>(PacketBatch::kChunkSize) + 12345, 8);
  batch.append(headerOf(100), small.data());
  batch.append(headerOf(static_cast<std::uint32_t>(huge.size())), huge.data());
  batch.append(headerOf(100), small.data());

  const CapturedPacket* first = batch.first;
  const CapturedPacket* second = first->next;
  const CapturedPacket* third = second->next;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third, batch.last);
  EXPECT_EQ(std::vector<std::uint8_t>(second->data, second->data + huge.size()), huge);
  EXPECT_EQ(std::vector<std::uint8_t>(third->data, third->data + 100), small);
  // The small packets share the chunk the large one did not take.
  EXPECT_LT(reinterpret_cast<const std::uint8_t*>(third) - reinterpret_cast<const std::uint8_t*>(first), 1024);
}

// After a packet of, say, 3 bytes the next free byte is misaligned, so append() has to round up
// before it places the next record.
TEST(PacketBatch, OddSizesKeepRecordsAligned) {
  PacketBatch batch;
  const auto bytes = bytesOf(13, 3);
  for (std::uint32_t size = 1; size <= 13; ++size) {
    const CapturedPacket* packet = batch.append(headerOf(size), bytes.data());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(packet) % alignof(CapturedPacket), 0u) << size;
  }
}

// Packets read in blocks stay where they lie; a block lives for as long as the reader or any batch
// with a packet in it holds it, whichever lets go last, and counts in the bytes of each.
TEST(PacketBatch, KeepsPacketsInTheirReadBlocksWhileItHoldsThem) {
  ReadBlock* one = ReadBlock::make(4096);
  ReadBlock* two = ReadBlock::make(ReadBlock::pooledCapacity());
  for (std::size_t i = 0; i < 4096; ++i) one->bytes()[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 4096; ++i) two->bytes()[i] = static_cast<std::uint8_t>(i * 3);
  auto early = std::make_unique<PacketBatch>();
  auto late = std::make_unique<PacketBatch>();
  early->appendInPlace(headerOf(100), one->bytes(), *one);
  early->appendInPlace(headerOf(0), one->bytes() + 100, *one);
  early->appendInPlace(headerOf(200), one->bytes() + 100, *one);
  early->appendInPlace(headerOf(300), two->bytes(), *two);
  // The block's other packets went to the next batch.
  late->appendInPlace(headerOf(400), two->bytes() + 300, *two);
  // A packet without bytes holds nothing.
  auto empty = std::make_unique<PacketBatch>();
  empty->appendInPlace(headerOf(0), one->bytes(), *one);
  one->release();
  two->release();

  EXPECT_EQ(early->size(), 4u);
  EXPECT_EQ(early->first->data, one->bytes());
  EXPECT_EQ(early->first->next->data, nullptr);
  EXPECT_EQ(early->last->data, two->bytes());
  EXPECT_EQ(early->bytes(), PacketBatch::kChunkSize + one->footprint() + two->footprint());
  EXPECT_EQ(empty->bytes(), PacketBatch::kChunkSize);
  EXPECT_EQ(empty->first->data, nullptr);
  early.reset();
  // Under the address sanitizer a block freed too early is caught here.
  const CapturedPacket* packet = late->first;
  std::vector<std::uint8_t> expected(400);
  for (std::size_t i = 0; i < 400; ++i) expected[i] = static_cast<std::uint8_t>((i + 300) * 3);
  EXPECT_EQ(std::vector<std::uint8_t>(packet->data, packet->data + 400), expected);
}

}  // namespace
}  // namespace qvt
