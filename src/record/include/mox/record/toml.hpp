#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mox/record/codec.hpp"
#include "mox/record/error.hpp"
#include "mox/record/toml_node.hpp"
#include "mox/record/toml_value.hpp"

// TOML text in, records out, and records back out as value trees. Each entry
// point is a plain function of its input.
namespace mox::record {

// A syntax error of a document or a reading error, as shown.
struct TomlError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// The document's root table. Refuses what TOML refuses (a key defined twice,
// an integer beyond 64 bits, invalid UTF-8, ...) with "TOML parse error at
// line L, column C", the line, a marker under the place and the parser's text;
// so also a document nesting deeper than 256 levels, each key of a header or
// a dotted key counted as a level ("exceeded maximum nesting depth of 256").
[[nodiscard]] std::expected<TomlValue, TomlError> parse_toml(std::string_view text);

// The message of a reading error in a document, placed like a syntax error.
TomlError document_error(const Error& error, std::string_view text);
// The message of a reading error in a value tree, followed by "in `a.b`" with
// the keys that lead to it when it arose below the top.
TomlError tree_error(const Error& error);

// Reads T from the root of a document parsed from `text`.
template <class T>
[[nodiscard]] std::expected<T, TomlError> read_toml_document(const TomlValue& root,
                                                             std::string_view text) {
  const TomlNode node(root, TomlOrigin::Document);
  auto v = read_nested<T>(node);
  if (!v) return std::unexpected(document_error(v.error(), text));
  return std::move(*v);
}

template <class T>
[[nodiscard]] std::expected<T, TomlError> from_toml_text(std::string_view text) {
  auto root = parse_toml(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_toml_document<T>(*root, text);
}

// Reads T from a value tree made in code.
template <class T>
[[nodiscard]] std::expected<T, TomlError> read_toml_tree(const TomlValue& value) {
  auto v = Codec<T>::read(TomlNode(value, TomlOrigin::Tree));
  if (!v) return std::unexpected(tree_error(v.error()));
  return std::move(*v);
}

// Writes T as a value tree. Fails only on a value TOML cannot hold (an
// unsigned integer above the largest signed 64-bit one).
template <class T>
[[nodiscard]] std::expected<TomlValue, TomlError> to_toml(const T& value) {
  auto v = Codec<T>::write_toml(value);
  if (!v) return std::unexpected(TomlError{std::move(v.error().message)});
  return std::move(*v);
}

}  // namespace mox::record
