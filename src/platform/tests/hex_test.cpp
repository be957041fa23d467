/*
 * Checks hex text in both directions: bytes become lower-case pairs, and text of either case
 * becomes bytes or nothing.
 */
#include "mox/platform/hex.hpp"

#include <gtest/gtest.h>

namespace mox::platform::hex {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  EXPECT_EQ(encode(Bytes{0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_EQ(encode(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(encode({}), "");
}

TEST(Hex, DecodesEitherCaseAndRefusesAnythingElse) {
  EXPECT_EQ(decode("00aBfF"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(decode(""), Bytes{});
  // Odd lengths come first; " 0" and "+1" have an even length and would pass a lenient number
  // parser.
  for (const std::string_view bad : {"0", "abc", "0g", " 0", "+1", "\xc3\xa9"})
    EXPECT_EQ(decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace mox::platform::hex
