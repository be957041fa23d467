/*
 * Turns endpoint kinds and id errors into text and checks endpoint ids. A check stops at the first
 * broken rule, in the order empty, too long, disallowed character, and returns an error value
 * whose text is built only when to_string is called. Lengths and positions count characters, while
 * the id is walked by byte offset.
 */
#include "mox/proto/endpoint.hpp"

#include <fmt/format.h>

#include "mox/platform/debug_quote.hpp"
#include "mox/platform/text.hpp"

namespace mox::proto::endpoint {

std::string EndpointKind::render() const {
  switch (tag) {
    case Tag::ReadyAgent:
      return "ready_agent";
    case Tag::LiveAgent:
      return "live_agent";
    case Tag::Psyche:
      return "psyche";
    case Tag::Worker:
      return "worker";
    case Tag::MoxNode:
      return "mox_node";
    case Tag::PresenceChannel:
      return "presence_channel";
    case Tag::Shell:
      return "shell:" + text;
    case Tag::Other:
      return text;
  }
  // Reached only if tag holds a value outside the enumerators, since the switch covers all of
  // them.
  return text;
}

namespace {

std::string text_of(const IdError::Empty&) { return "endpoint id must not be empty"; }
std::string text_of(const IdError::TooLong& e) {
  return fmt::format("endpoint id too long ({} chars; max {})", e.len, e.max);
}
std::string text_of(const IdError::BadChar& e) {
  return fmt::format(
      "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 - _ and "
      "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)",
      platform::debug_quote_char(e.ch), e.pos);
}

}  // namespace

std::string IdError::to_string() const {
  // Overload resolution picks the text by the alternative held, so a new alternative in Kind does
  // not compile until it has a text_of.
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

bool is_id_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'_' || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
}

std::expected<void, IdError> validate_endpoint_id(std::string_view id) {
  if (id.empty()) return std::unexpected(IdError{IdError::Empty{}});
  const std::size_t length = platform::text::count_code_points(id);
  if (length > kMaxIdChars) {
    return std::unexpected(IdError{IdError::TooLong{length}});
  }
  std::size_t index = 0;
  for (std::size_t at = 0; at < id.size(); ++index) {
    // The call moves `at` past the character read while index grows by one: in "アé" the é starts
    // at byte 3 but is reported at position 1.
    const char32_t c = platform::text::next_code_point(id, at);
    if (!is_id_char(c)) return std::unexpected(IdError{IdError::BadChar{c, index}});
  }
  return {};
}

}  // namespace mox::proto::endpoint
