#include "export/byte_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace qvt {
namespace {

TEST(ByteWriterTest, WritesFieldsBigEndianBackToBack) {
  // 1 + 2 + 4 + 2 + 3 = 12 bytes, so the last write ends exactly at the buffer's end and must
  // still succeed.
  std::array<std::uint8_t, 12> buffer{};
  ByteWriter out(buffer);
  out.u8(0x01);
  out.u16(0x0203);
  out.u32(0x04050607);
  const std::uint8_t raw[2] = {0xAA, 0xBB};
  out.bytes(raw, 2);
  out.zeros(3);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.position(), 12u);
  const std::array<std::uint8_t, 12> expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAA, 0xBB, 0, 0, 0};
  EXPECT_EQ(buffer, expected);
}

TEST(ByteWriterTest, RefusesAFieldThatDoesNotFitAndEveryWriteAfterIt) {
  std::array<std::uint8_t, 6> buffer{};
  // A fill no field contains shows up a partial write: 0x05 0x06 would replace the last two bytes.
  buffer.fill(0xEE);
  ByteWriter out(buffer);
  out.u32(0x01020304);
  out.u32(0x05060708);  // two bytes short: nothing of it is written
  EXPECT_FALSE(out.ok());
  out.u8(0x09);  // would fit, but the writer has failed
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.position(), 4u);
  const std::array<std::uint8_t, 6> expected = {0x01, 0x02, 0x03, 0x04, 0xEE, 0xEE};
  EXPECT_EQ(buffer, expected);
}

TEST(ByteWriterTest, RefusesRunsLongerThanTheRoomLeft) {
  std::array<std::uint8_t, 4> buffer{};
  ByteWriter zeros(buffer);
  zeros.zeros(5);
  EXPECT_FALSE(zeros.ok());
  EXPECT_EQ(zeros.position(), 0u);

  // A fresh writer, so that the failure of the one before cannot account for this refusal.
  ByteWriter raw(buffer);
  const std::vector<std::uint8_t> five(5, 0x11);
  raw.bytes(five.data(), five.size());
  EXPECT_FALSE(raw.ok());

  ByteWriter empty(std::span<std::uint8_t>{});
  // Zero bytes fit even where there is no room, and the null pointer is no error.
  empty.bytes(nullptr, 0);
  EXPECT_TRUE(empty.ok());
  empty.u8(1);
  EXPECT_FALSE(empty.ok());
}

// A record checked once for its whole room and then written field by field without a look at it
// must give the bytes the checked writer gives; a room that does not fit fails the writer.
TEST(ByteWriterTest, FieldsWrittenIntoACheckedRoomMatchTheCheckedWriter) {
  const std::uint8_t raw[3] = {0xAA, 0xBB, 0xCC};
  const auto fields = [&](auto& out) {
    out.u8(0x01);
    out.u16(0x0203);
    out.u32(0x04050607);
    out.u64(0x08090A0B0C0D0E0F);
    out.bytes(raw, 3);
  };
  std::array<std::uint8_t, 20> checked{};
  ByteWriter plain(checked);
  fields(plain);
  ASSERT_TRUE(plain.ok());

  std::array<std::uint8_t, 22> roomy{};
  roomy.fill(0xEE);
  ByteWriter out(roomy);
  out.u8(0x55);
  std::uint8_t* room = out.room(18);
  ASSERT_NE(room, nullptr);
  UncheckedByteWriter record(room);
  fields(record);
  EXPECT_EQ(out.position(), 19u);
  EXPECT_TRUE(std::equal(checked.begin(), checked.begin() + 18, roomy.begin() + 1));
  EXPECT_EQ(roomy[19], 0xEE);  // nothing past the room

  EXPECT_EQ(out.room(4), nullptr);  // three bytes left
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.position(), 19u);
  EXPECT_EQ(out.room(1), nullptr);  // the writer has failed
}

}  // namespace
}  // namespace qvt
