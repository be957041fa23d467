#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Text conventions shared by the agents' side of the system: event blocks,
// endpoint kinds and their texts, the endpoint-id rule, and tagged sections
// of notes.
namespace mox::proto {

// The kind of an endpoint; Shell carries a shell name and Other any text.
struct EndpointKind {
  enum class Tag { ReadyAgent, LiveAgent, Psyche, Worker, MoxNode, PresenceChannel, Shell, Other };
  Tag tag;
  std::string text;  // the shell name for Shell, the text for Other

  explicit EndpointKind(Tag t, std::string payload = {}) : tag(t), text(std::move(payload)) {}
  static EndpointKind shell(std::string name) { return EndpointKind(Tag::Shell, std::move(name)); }
  static EndpointKind other(std::string text) { return EndpointKind(Tag::Other, std::move(text)); }

  // "ready_agent", ..., "shell:NAME", or the Other text unchanged.
  std::string render() const;

  friend bool operator==(const EndpointKind&, const EndpointKind&) = default;
};

namespace envelope {

inline constexpr std::size_t kMaxIdChars = 64;

struct IdError {
  enum class Kind { Empty, TooLong, BadChar };
  Kind kind = Kind::Empty;
  std::size_t len = 0;  // TooLong: the id's length in characters
  std::size_t max = 0;  // TooLong: kMaxIdChars
  char32_t ch = 0;      // BadChar: the first refused character
  std::size_t pos = 0;  // BadChar: its index in characters

  static IdError empty() { return IdError{}; }
  static IdError too_long(std::size_t len);
  static IdError bad_char(char32_t ch, std::size_t pos);

  std::string to_string() const;

  friend bool operator==(const IdError&, const IdError&) = default;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// <EVENT type="TYPE" NAME="VALUE"...>BODY</EVENT>, type, values and body escaped.
std::string render_event(std::string_view type, const Attributes& attributes,
                         std::string_view body);
// & < > and " as entities.
std::string escape_attr(std::string_view text);
// As escape_attr, then every line break (CR LF, CR, LF) as "<br>".
std::string escape_body(std::string_view text);

// 1 to 64 characters, each accepted by is_id_char.
std::expected<void, IdError> validate_endpoint_id(std::string_view id);
// ASCII letters and digits, '-', '_', Hiragana/Katakana and CJK ideographs.
bool is_id_char(char32_t c);

// The trimmed text between the first <TAG> and the first </TAG> after it.
std::optional<std::string> extract_tagged(std::string_view text, std::string_view tag);
// The "live-context" and "project-context" sections; a note with neither is
// all live context.
std::pair<std::optional<std::string>, std::optional<std::string>> split_context(
    std::string_view note);

}  // namespace envelope
}  // namespace mox::proto
