#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// Endpoints of the agents' side of the system: their kinds and their texts,
// and the rule every endpoint id keeps.
namespace mox::proto::endpoint {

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

inline constexpr std::size_t kMaxIdChars = 64;

struct IdError {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct TooLong {
    std::size_t len = 0;  // in characters
    std::size_t max = kMaxIdChars;
    friend bool operator==(const TooLong&, const TooLong&) = default;
  };
  struct BadChar {
    char32_t ch = 0;      // the first refused character
    std::size_t pos = 0;  // its index in characters
    friend bool operator==(const BadChar&, const BadChar&) = default;
  };
  using Kind = std::variant<Empty, TooLong, BadChar>;
  Kind kind;

  std::string to_string() const;

  friend bool operator==(const IdError&, const IdError&) = default;
};

// 1 to 64 characters, each accepted by is_id_char.
[[nodiscard]] std::expected<void, IdError> validate_endpoint_id(std::string_view id);
// ASCII letters and digits, '-', '_', Hiragana/Katakana and CJK ideographs.
bool is_id_char(char32_t c);

}  // namespace mox::proto::endpoint
