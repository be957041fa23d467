/*
 * Checks the encoded bytes of a message and the exact size at which a frame stops fitting.
 */
#include "wire_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace mox::msg::wire_message {
namespace {

TEST(WireMessage, EncodesTheSenderLengthTheSenderAndTheBody) {
  auto message = encode_wire_message("ab", "xyz");
  ASSERT_TRUE(message);
  // The explicit 9 keeps the zero bytes, at which a plain C string would end: 4 of length, 2 of
  // sender, 3 of body.
  EXPECT_EQ(*message, std::string("\x00\x00\x00\x02"
                                  "abxyz",
                                  9));
  auto empty = encode_wire_message("", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::string(4, '\0'));
}

TEST(WireMessage, TheWholeFrameMustFitItsLengthField) {
  // Held in 64 bits so that max + 1 stays a real oversize value instead of wrapping to 0.
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  const struct {
    std::uint64_t sender, body;
    bool fits;
  } cases[] = {
      {0, 0, true},
      {max - 4, 0, true},
      {0, max - 4, true},
      {10, max - 14, true},
      {max - 3, 0, false},
      {0, max - 3, false},
      {10, max - 13, false},
      {max + 1, 0, false},
      {0, std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fits(c.sender, c.body), c.fits) << c.sender << "+" << c.body;
}

}  // namespace
}  // namespace mox::msg::wire_message
