/*
 * Checks the base64 coder from three sides: a table of short texts with the exact error each bad
 * one gives, round trips of generated bytes, and a comparison with a slow bit-by-bit encoder kept
 * here as the reference. The long texts matter because a coder that works in blocks can go wrong
 * at lengths and offsets that short ones never reach. The random generators have fixed seeds, so a
 * failure comes back on the next run.
 */
#include "mox/platform/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mox::platform::base64 {
namespace {

// Folds both outcomes into one string, so that a row can state either the bytes or the full error
// message.
std::string decoded(std::string_view text) {
  auto r = decode(text);
  if (!r) return "error: " + r.error().to_string();
  return std::string(r->begin(), r->end());
}

TEST(Base64, DecodeTable) {
  struct Row {
    std::string text, result;
  };
  // The last symbol before padding carries bits that belong to no byte, and these must be zero. In
  // "aGl=" the l is 37, or 100101, whose low two bits are 01, so it is refused, while the k of
  // "aGk=" is 36, or 100100, and passes. With two pads the low four bits must be zero, which the B
  // of "aB==" (000001) breaks.
  const Row rows[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGl0", "hit"},
      {"aA==", "h"},
      {"aGloaQ==", "hihi"},
      {"aGk", "error: Invalid padding"},
      {"aA", "error: Invalid padding"},
      {"aA=", "error: Invalid padding"},
      {"aGk==", "error: Invalid symbol 61, offset 3."},
      {"aGk=aGk=", "error: Invalid symbol 61, offset 3."},
      {"aGl=", "error: Invalid last symbol 108, offset 2."},
      {"aB==", "error: Invalid last symbol 66, offset 1."},
      {"a-k=", "error: Invalid symbol 45, offset 1."},
      {"a_k=", "error: Invalid symbol 95, offset 1."},
      {"aG k=", "error: Invalid symbol 32, offset 2."},
      {"aGk=\n", "error: Invalid symbol 10, offset 4."},
      {"a", "error: Invalid input length: 1"},
      {"aGkAa", "error: Invalid input length: 5"},
      {"=", "error: Invalid symbol 61, offset 0."},
      {"a===", "error: Invalid symbol 61, offset 1."},
      {"aG=k", "error: Invalid symbol 61, offset 2."},
      {"====", "error: Invalid symbol 61, offset 0."},
  };
  for (const auto& row : rows) EXPECT_EQ(decoded(row.text), row.result) << row.text;
}

TEST(Base64, EncodePadsAlways) {
  EXPECT_EQ(encode(std::string_view("")), "");
  EXPECT_EQ(encode(std::string_view("h")), "aA==");
  EXPECT_EQ(encode(std::string_view("hi")), "aGk=");
  EXPECT_EQ(encode(std::string_view("hit")), "aGl0");
  // These 24 bits split into 62, 63, 62, 63, the two symbols in which the standard alphabet
  // differs from the URL one.
  EXPECT_EQ(encode(std::string_view("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, RandomRoundTrip) {
  std::mt19937 rng(12345);
  for (std::size_t len = 0; len <= 100; ++len) {
    std::vector<std::uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = encode(bytes);
    // Each started group of three bytes takes four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(encoded_size(len), text.size());
    EXPECT_EQ(decoded_size(text), len);
    auto back = decode(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, bytes) << len;
  }
}

// Six bits at a time, as the standard spells it out, for texts long enough to
// be coded in whole vector blocks.
std::string reference_encoding(const std::vector<std::uint8_t>& bytes) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 6) {
    unsigned index = 0;
    for (std::size_t b = bit; b < bit + 6; ++b) {
      // Bits are taken from the highest of each byte down, and those past the end count as zero.
      // The single byte "h" (01101000) gives 011010 and 000000, so "aA" before the padding.
      const bool set = b / 8 < bytes.size() && (bytes[b / 8] >> (7 - b % 8) & 1);
      index = index << 1 | (set ? 1 : 0);
    }
    text += alphabet[index];
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

TEST(Base64, LongTextsAgreeWithTheStandardEveryLengthAndEveryByte) {
  std::mt19937 rng(777);
  for (std::size_t len = 0; len <= 400; ++len) {
    std::vector<std::uint8_t> bytes(len);
    for (std::size_t i = 0; i < len; ++i)
      bytes[i] = static_cast<std::uint8_t>(len < 256 ? i + len : rng());
    const std::string text = encode(bytes);
    ASSERT_EQ(text, reference_encoding(bytes)) << len;
    auto back = decode(text);
    ASSERT_TRUE(back) << len << ": " << back.error().to_string();
    ASSERT_EQ(*back, bytes) << len;
  }
}

// A bad byte anywhere in a long text is reported where it stands, as in a short one.
TEST(Base64, ABadByteInALongTextIsFoundWhereItStands) {
  std::vector<std::uint8_t> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string good = encode(bytes);
  for (const char bad : {'-', '=', '\n', '\x80', '\xff', ' '}) {
    // 300 bytes encode to 400 symbols without padding. The last four are left out, since a '=' at
    // the very end could be read as padding.
    for (std::size_t at = 0; at + 4 < good.size(); ++at) {
      std::string text = good;
      text[at] = bad;
      EXPECT_EQ(decoded(text),
                fmt::format("error: Invalid symbol {}, offset {}.",
                            static_cast<unsigned>(static_cast<unsigned char>(bad)), at))
          << at;
    }
  }
}

}  // namespace
}  // namespace mox::platform::base64
