/*
 * Pins the endpoint-id rule, its exact error texts and the text of each endpoint kind. The id
 * table runs through id_error, which joins validation and rendering, so a changed word in a
 * message fails as surely as a changed rule. The edges of the accepted character ranges are tested
 * apart, directly on is_id_char.
 */
#include "mox/proto/endpoint.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mox::proto::endpoint {
namespace {

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Gives nullopt for an accepted id, so that a row can state success and the expected message in
// one optional.
std::optional<std::string> id_error(std::string_view id) {
  auto result = validate_endpoint_id(id);
  if (result) return std::nullopt;
  return result.error().to_string();
}

constexpr std::string_view kAllowedTail =
    " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address "
    "delimiters)";

TEST(EndpointId, TableOfIds) {
  struct Row {
    std::string id;
    std::optional<std::string> error;
  };
  // Takes the character already quoted and escaped as the message shows it, so the table also
  // fixes how control and unseen characters are displayed.
  const auto bad = [](std::string_view quoted, int pos) {
    return std::optional<std::string>(fmt::format(
        "endpoint id has a disallowed character {} at position {}{}", quoted, pos, kAllowedTail));
  };
  // The length rows sit on both sides of the limit, 64 and 65. The row with an embedded NUL passes
  // an explicit size of 3, since a plain literal would end at the NUL and become the valid id "a".
  const Row rows[] = {
      {"agent", std::nullopt},
      {"-_-", std::nullopt},
      {"Agent_07-x", std::nullopt},
      {"カタカナ", std::nullopt},
      {"ひらがな漢字", std::nullopt},
      {repeat("a", 64), std::nullopt},
      {repeat("ア", 64), std::nullopt},  // 192 bytes, 64 characters
      {"", "endpoint id must not be empty"},
      {repeat("a", 65), "endpoint id too long (65 chars; max 64)"},
      {repeat(".", 70), "endpoint id too long (70 chars; max 64)"},  // length before characters
      {"abc.d", bad("'.'", 3)},
      {"a.b", bad("'.'", 1)},
      {"ab:", bad("':'", 2)},
      {"x@y", bad("'@'", 1)},
      {"a/b", bad("'/'", 1)},
      {"a b", bad("' '", 1)},
      {"アé", bad("'é'", 1)},  // positions count characters, not bytes
      {"a\\b", bad("'\\\\'", 1)},
      {"a'b", bad("'\\''", 1)},
      {"a\tb", bad("'\\t'", 1)},
      {"a\nb", bad("'\\n'", 1)},
      {std::string("a\0b", 3), bad("'\\0'", 1)},
      {"a\x7f", bad("'\\u{7f}'", 1)},
      {"a\u200bb", bad("'\\u{200b}'", 1)},  // unseen characters are shown by their code
      {"a\u00a0b", bad("'\\u{a0}'", 1)},
      {"e\u0301", bad("'\\u{301}'", 1)},
  };
  for (const Row& row : rows) {
    // Names the failing id in the output, as all rows share one assertion.
    SCOPED_TRACE(row.id);
    EXPECT_EQ(id_error(row.id), row.error);
  }
  // Compares the error value itself, not its text: the first character takes three bytes, yet pos
  // must be 1.
  const auto error = validate_endpoint_id("アé").error();
  EXPECT_EQ(error.kind, (IdError::Kind{IdError::BadChar{U'é', 1}}));
}

TEST(EndpointId, CharacterRanges) {
  // Both ends of every accepted range, since the ranges are inclusive.
  for (char32_t c : {U'A', U'Z', U'a', U'z', U'0', U'9', U'-', U'_', char32_t(0x3040),
                     char32_t(0x30FF), char32_t(0x4E00), char32_t(0x9FFF)}) {
    EXPECT_TRUE(is_id_char(c)) << static_cast<std::uint32_t>(c);
  }
  // The hexadecimal values lie one step outside the two ranges: 0x303F and 0x3100 around the kana,
  // 0x4DFF and 0xA000 around the ideographs.
  for (char32_t c : {U'.', U'/', U'\\', U' ', U':', U'@', char32_t(0x303F), char32_t(0x3100),
                     char32_t(0x4DFF), char32_t(0xA000), U'é'}) {
    EXPECT_FALSE(is_id_char(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(EndpointKind, Texts) {
  using Tag = EndpointKind::Tag;
  EXPECT_EQ(EndpointKind(Tag::ReadyAgent).render(), "ready_agent");
  EXPECT_EQ(EndpointKind(Tag::LiveAgent).render(), "live_agent");
  EXPECT_EQ(EndpointKind(Tag::Psyche).render(), "psyche");
  EXPECT_EQ(EndpointKind(Tag::Worker).render(), "worker");
  EXPECT_EQ(EndpointKind(Tag::MoxNode).render(), "mox_node");
  EXPECT_EQ(EndpointKind(Tag::PresenceChannel).render(), "presence_channel");
  EXPECT_EQ(EndpointKind::shell("x").render(), "shell:x");
  EXPECT_EQ(EndpointKind::other("custom").render(), "custom");
}

}  // namespace
}  // namespace mox::proto::endpoint
