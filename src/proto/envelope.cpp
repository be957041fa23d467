/*
 * Builds and reads the text forms the agents' side shares. Outgoing events are assembled by
 * render_event, which passes values through escape_attr and the body through escape_body, so that
 * neither can end its attribute or element early. Endpoint ids are checked for emptiness, then
 * length, then characters, and the first failure becomes an IdError. Notes go the other way:
 * split_context pulls out two tagged sections through extract_tagged, which does not decode
 * entities.
 */
#include "mox/proto/envelope.hpp"

#include <fmt/format.h>

#include "mox/platform/debug_quote.hpp"
#include "mox/platform/text.hpp"

namespace mox::proto {

namespace {

// Returns false without touching out when c needs no entity, which leaves the caller to append it.
// Bytes of multi-byte UTF-8 characters take that path and pass through unchanged.
bool append_entity(std::string& out, char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      return true;
    case '<':
      out += "&lt;";
      return true;
    case '>':
      out += "&gt;";
      return true;
    case '"':
      out += "&quot;";
      return true;
    default:
      return false;
  }
}

}  // namespace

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
  return text;
}

namespace envelope {

// Sets only the fields that belong to this kind. The rest keep their defaults, which matters
// because the defaulted equality compares every field whatever the kind.
IdError IdError::too_long(std::size_t len) {
  IdError e;
  e.kind = Kind::TooLong;
  e.len = len;
  e.max = kMaxIdChars;
  return e;
}

IdError IdError::bad_char(char32_t ch, std::size_t pos) {
  IdError e;
  e.kind = Kind::BadChar;
  e.ch = ch;
  e.pos = pos;
  return e;
}

std::string IdError::to_string() const {
  switch (kind) {
    case Kind::Empty:
      return "endpoint id must not be empty";
    case Kind::TooLong:
      return fmt::format("endpoint id too long ({} chars; max {})", len, max);
    case Kind::BadChar:
      return fmt::format(
          "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 - _ and "
          "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)",
          platform::debug_quote_char(ch), pos);
  }
  return "endpoint id must not be empty";
}

std::string escape_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!append_entity(out, c)) out += c;
  }
  return out;
}

std::string escape_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // A CR LF pair is one break, so the LF is skipped here: "a\r\nb" gives "a<br>b", while
      // "\n\r" gives two breaks. The bound check covers a CR that ends the text.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (!append_entity(out, c)) {
      out += c;
    }
  }
  return out;
}

std::string render_event(std::string_view type, const Attributes& attributes,
                         std::string_view body) {
  std::string out = "<EVENT type=\"" + escape_attr(type) + "\"";
  for (const auto& [name, value] : attributes)
    out += " " + name + "=\"" + escape_attr(value) + "\"";
  out += ">" + escape_body(body) + "</EVENT>";
  return out;
}

bool is_id_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'_' || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
}

std::expected<void, IdError> validate_endpoint_id(std::string_view id) {
  if (id.empty()) return std::unexpected(IdError::empty());
  const std::size_t length = platform::text::count_code_points(id);
  // Length is tested before characters, so 70 dots report TooLong with len 70 and not a BadChar at
  // position 0.
  if (length > kMaxIdChars) {
    return std::unexpected(IdError::too_long(length));
  }
  std::size_t index = 0;
  for (std::size_t at = 0; at < id.size(); ++index) {
    // next_code_point advances `at` by the bytes it consumed, while index counts characters for
    // the error position.
    const char32_t c = platform::text::next_code_point(id, at);
    if (!is_id_char(c)) return std::unexpected(IdError::bad_char(c, index));
  }
  return {};
}

std::optional<std::string> extract_tagged(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  // Searching only after the opening tag ignores a closing tag that stands before it. An inner
  // opening tag is plain text: "<t>a<t>b</t>c</t>" yields "a<t>b".
  const std::string_view rest = text.substr(start + open.size());
  const auto end = rest.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(platform::text::trim(rest.substr(0, end)));
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_context(
    std::string_view note) {
  auto live = extract_tagged(note, "live-context");
  auto project = extract_tagged(note, "project-context");
  // Applies only when neither section is complete, so a lone unclosed tag stays in the live text.
  // If just one section is found, text outside it is dropped and the other half is nullopt.
  if (!live && !project) return {std::string(platform::text::trim(note)), std::nullopt};
  return {std::move(live), std::move(project)};
}

}  // namespace envelope
}  // namespace mox::proto
