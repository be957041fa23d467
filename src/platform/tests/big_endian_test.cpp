/*
 * Checks the big-endian writers against bytes spelled out by hand, and the Reader that takes such
 * bytes apart again. A field is a four-byte length followed by that many bytes. The Reader cases
 * turn on one rule: a read that fails does not move the position, so the caller can try another
 * read from the same place.
 */
#include "mox/platform/big_endian.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mox::platform::big_endian {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BigEndian, WritesMostSignificantFirstIntoBytesAndText) {
  Bytes bytes;
  put_u32(bytes, 0x01020304);
  put_u64(bytes, 0x05060708090a0b0cULL);
  put_lp(bytes, std::string_view("hi"));
  EXPECT_EQ(bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 2, 'h', 'i'}));

  std::string text;
  put_u32(text, 0x8000ff41);
  EXPECT_EQ(text, std::string("\x80\x00\xff\x41", 4));
  EXPECT_EQ(read(std::span(bytes).first(4)), 0x01020304u);
  EXPECT_EQ(read(std::span(bytes).subspan(4, 8)), 0x05060708090a0b0cULL);
}

TEST(BigEndian, ReaderLeavesItsPositionOnAFailedRead) {
  // The length promises five bytes but two follow, so field() must also give back the four length
  // bytes it has read.
  const Bytes body{0, 0, 0, 5, 'a', 'b'};
  Reader reader(body);
  EXPECT_FALSE(reader.field());
  EXPECT_EQ(reader.position(), 0u);
  EXPECT_EQ(reader.u32(), 5u);
  EXPECT_FALSE(reader.take(3));
  EXPECT_EQ(reader.position(), 4u);
  EXPECT_TRUE(reader.take(2));
  EXPECT_TRUE(reader.at_end());
  EXPECT_FALSE(reader.byte());
}

TEST(BigEndian, ReaderRefusesTextThatIsNoUtf8) {
  const Bytes body{0, 0, 0, 1, 0xff, 0, 0, 0, 1, 'x'};
  Reader reader(body);
  EXPECT_FALSE(reader.text());
  EXPECT_EQ(reader.position(), 0u);
  EXPECT_TRUE(reader.take(5));
  EXPECT_EQ(reader.text(), "x");
}

}  // namespace
}  // namespace mox::platform::big_endian
