#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mox::record {

// Line and column of a value in the text it was read from, both from 1.
struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// A reader message. The readers also note where it arose, when the input knows
// positions, and the keys that lead to it from the outermost table; only the
// text formats that show them (TOML) look at these.
struct Error {
  explicit Error(std::string text) : message(std::move(text)) {}

  std::string message;
  std::optional<TextPosition> at;
  std::vector<std::string> keys;
  const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

template <class Node>
std::unexpected<Error> invalid_type(const Node& node, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", node.unexpected(), expected));
}

}  // namespace mox::record
