/*
 * Pins down the small text helpers: trimming, number parsing, quoting for messages and the
 * printing of durations. Most checks are pairs of input and exact output, since the results end up
 * in text that is compared or shown. The second quoting test runs each character through both the
 * character and the string form.
 */
#include "mox/platform/text.hpp"

#include <gtest/gtest.h>

#include "mox/platform/debug_quote.hpp"
#include "mox/platform/duration.hpp"

namespace mox::platform {
namespace {

TEST(Trim, StripsUnicodeWhiteSpaceButNotByteOrderMark) {
  struct Row {
    std::string in, out;
  };
  // White space goes from the ends only, so the blank in "a b" stays. U+FEFF does not count as
  // white space in Unicode and is kept on both sides.
  const Row rows[] = {
      {"  a b \t\n", "a b"},
      {"\u00a0\u2000x\u3000", "x"},
      {"\u0085\u2028\u2029\u202f\u205f\u1680y", "y"},
      {"\ufeffz\ufeff", "\ufeffz\ufeff"},
      {" \r\n\v\f", ""},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(text::trim(row.in), row.out) << row.in;
}

TEST(ParseU64, AcceptsDigitsWithOptionalPlusOnly) {
  EXPECT_EQ(text::parse_u64("0"), 0u);
  EXPECT_EQ(text::parse_u64("+41"), 41u);
  EXPECT_EQ(text::parse_u64("18446744073709551615"), UINT64_MAX);
  // 18446744073709551616 is one past the largest value and must be refused, not wrapped round to
  // 0.
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "18446744073709551616", "1e3", "0x10", "++1"})
    EXPECT_EQ(text::parse_u64(bad), std::nullopt) << bad;
}

TEST(DebugQuote, EscapesLikeTheMessagesShowThem) {
  EXPECT_EQ(debug_quote("spawn"), "\"spawn\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length is given because the text starts with a NUL, at which a plain C string would end.
  // Bytes 01 and 7F have no short escape and are written as hex code points.
  EXPECT_EQ(debug_quote(std::string("\0\t\r\n\x01\x7f", 6)), "\"\\0\\t\\r\\n\\u{1}\\u{7f}\"");
  EXPECT_EQ(debug_quote("it's é"), "\"it's é\"");
  // Only the quote that encloses the text is escaped: ' here, but not in "it's é" above, and " the
  // other way round.
  EXPECT_EQ(debug_quote_char(U'\''), "'\\''");
  EXPECT_EQ(debug_quote_char(U'"'), "'\"'");
  EXPECT_EQ(debug_quote_char(U'/'), "'/'");
  EXPECT_EQ(debug_quote_char(U'\x1b'), "'\\u{1b}'");
  EXPECT_EQ(debug_exit_code(3), "Some(3)");
  // -1 is a code like others; only a missing one prints as None.
  EXPECT_EQ(debug_exit_code(-1), "Some(-1)");
  EXPECT_EQ(debug_exit_code(std::nullopt), "None");
}

TEST(DebugQuote, EscapesWhatCannotBeSeenAndKeepsWhatCan) {
  struct Row {
    char32_t c;
    const char* quoted;
  };
  const Row rows[] = {
      {U'\u200b', "'\\u{200b}'"},        // zero-width space (Cf)
      {U'\u00a0', "'\\u{a0}'"},          // no-break space (Zs)
      {U'\u3000', "'\\u{3000}'"},        // ideographic space (Zs)
      {U'\u2028', "'\\u{2028}'"},        // line separator (Zl)
      {U'\u2029', "'\\u{2029}'"},        // paragraph separator (Zp)
      {U'\ufeff', "'\\u{feff}'"},        // byte-order mark (Cf)
      {U'\u0301', "'\\u{301}'"},         // combining acute accent (grapheme extender)
      {U'\u200d', "'\\u{200d}'"},        // zero-width joiner (Cf, extender)
      {U'\ue000', "'\\u{e000}'"},        // private use (Co)
      {U'\U0010ffff', "'\\u{10ffff}'"},  // unassigned (Cn)
      {U'\u0085', "'\\u{85}'"},          // next line (Cc)
      {U' ', "' '"},
      {U'é', "'é'"},
      {U'日', "'日'"},
      {U'\U0001F600', "'\U0001F600'"},
  };
  for (const auto& row : rows) {
    // Many of these characters are invisible, so a failure names the code point as a number.
    SCOPED_TRACE(static_cast<std::uint32_t>(row.c));
    EXPECT_EQ(debug_quote_char(row.c), row.quoted);
    std::string text;
    text::append_utf8(text, row.c);
    std::string quoted = row.quoted;
    EXPECT_EQ(debug_quote(text), "\"" + quoted.substr(1, quoted.size() - 2) + "\"");
  }
}

TEST(FormatDuration, UsesTheNaturalUnit) {
  using namespace std::chrono;
  // The unit is the largest shown here that leaves at least 1 before the point: 1500 µs is 1.5ms,
  // 10 µs stays as it is. Fractions keep the digits they need, down to the single nanosecond in
  // 1.000001ms.
  EXPECT_EQ(format_duration(seconds(30)), "30s");
  EXPECT_EQ(format_duration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(format_duration(microseconds(10)), "10µs");
  EXPECT_EQ(format_duration(nanoseconds(0)), "0ns");
  EXPECT_EQ(format_duration(milliseconds(2500)), "2.5s");
  EXPECT_EQ(format_duration(nanoseconds(1'000'001)), "1.000001ms");
}

}  // namespace
}  // namespace mox::platform
