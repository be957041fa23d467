#include "mox/platform/utf8.hpp"

#include <gtest/gtest.h>

namespace mox::platform::text {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {r, true, r},  // a literal replacement character stays one
      {"a\xFF"
       "b",
       false, "a" + r + "b"},
      {"\xE2\x82", false, r},  // truncated character: one replacement
      {"\xE2\x82x", false, r + "x"},
      {"\xC0\xAF", false, r + r},                  // overlong lead is invalid on its own
      {"\xED\xA0\x80", false, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(from_utf8_lossy(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace mox::platform::text
