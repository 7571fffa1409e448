// The checked reader: a header is handed out only when every one of its bytes was captured.
#include "flow/frame_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace qvt {
namespace {

TEST(FrameReader, ReadsFieldsOfACapturedHeader) {
  const std::uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  const FrameReader frame(bytes, sizeof bytes);
  const auto header = frame.header<4>(1);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->u8<0>(), 0x34);
  EXPECT_EQ(header->be16<0>(), 0x3456);
  EXPECT_EQ(header->be16<2>(), 0x789A);
  std::uint8_t copy[2] = {};
  header->copyBytes<2, 2>(copy);
  EXPECT_EQ(copy[0], 0x78);
  EXPECT_EQ(copy[1], 0x9A);
}

TEST(FrameReader, HandsOutAHeaderThatEndsExactlyAtTheLastCapturedByte) {
  const std::uint8_t bytes[6] = {};
  const FrameReader frame(bytes, sizeof bytes);
  EXPECT_TRUE(frame.header<6>(0));
  EXPECT_TRUE(frame.header<2>(4));
  EXPECT_TRUE(frame.header<1>(5));
}

TEST(FrameReader, RefusesAHeaderCutByOneByte) {
  // Its own block, so that a read past the end would be reported by the address sanitizer.
  auto bytes = std::make_unique<std::uint8_t[]>(6);
  const FrameReader frame(bytes.get(), 6);
  EXPECT_FALSE(frame.header<7>(0));
  EXPECT_FALSE(frame.header<2>(5));
  EXPECT_FALSE(frame.header<1>(6));
}

TEST(FrameReader, RefusesOffsetsPastTheEndWithoutWrapping) {
  const std::uint8_t bytes[4] = {};
  const FrameReader frame(bytes, sizeof bytes);
  EXPECT_FALSE(frame.header<1>(5));
  EXPECT_FALSE(frame.header<4>(std::numeric_limits<std::size_t>::max()));
  EXPECT_FALSE(frame.header<4>(std::numeric_limits<std::size_t>::max() - 2));
}

TEST(FrameReader, RefusesEverythingOfAnEmptyCapture) {
  const FrameReader frame(nullptr, 0);
  EXPECT_EQ(frame.capturedLength(), 0u);
  EXPECT_FALSE(frame.header<1>(0));
  EXPECT_FALSE(frame.header<14>(0));
}

}  // namespace
}  // namespace qvt
