#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mox/record/error.hpp"
#include "mox/record/json.hpp"
#include "mox/record/json_node.hpp"
#include "mox/record/toml_value.hpp"

// How one value of a field's type is read from a node and written as JSON or
// TOML. Codec<T> has: expected() (what a message says was expected),
// read(node), write(value) and, where TOML can hold the value,
// write_toml(value).
namespace mox::record {

template <class T>
struct Codec;

namespace detail {

// The position of the innermost value that failed wins.
template <class Node>
void note_position(Error& error, const Node& node) {
  if constexpr (requires { node.position(); }) {
    if (!error.at) error.at = node.position();
  }
}

}  // namespace detail

// Reads a value that stands inside another: an element of an array, or the
// value of an entry under `key`. A failure notes where it arose.
template <class T, class Node>
[[nodiscard]] Result<T> read_nested(const Node& node) {
  auto v = Codec<T>::read(node);
  if (!v) detail::note_position(v.error(), node);
  return v;
}

template <class T, class Node>
[[nodiscard]] Result<T> read_nested(std::string_view key, const Node& node) {
  auto v = read_nested<T>(node);
  if (!v) v.error().keys.insert(v.error().keys.begin(), std::string(key));
  return v;
}

// ---- integers: only whole numbers that fit; nothing clamped or wrapped.

template <class T, class Node>
[[nodiscard]] Result<T> read_integer(const Node& node, std::string_view expected) {
  if (node.kind() != NodeKind::Integer) return invalid_type(node, expected);
  if constexpr (std::is_unsigned_v<T>) {
    if (auto n = node.as_u64(); n && *n <= std::numeric_limits<T>::max()) return static_cast<T>(*n);
  } else {
    if (auto n = node.as_i64();
        n && *n >= std::numeric_limits<T>::min() && *n <= std::numeric_limits<T>::max())
      return static_cast<T>(*n);
  }
  return fail(
      fmt::format("invalid value: integer `{}`, expected {}", node.integer_text(), expected));
}

// TOML integers are signed 64-bit: a larger unsigned value has no TOML form.
template <class T>
[[nodiscard]] Result<TomlValue> write_toml_integer(T v) {
  if constexpr (std::is_unsigned_v<T>) {
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (static_cast<std::uint64_t>(v) > kLargest) return fail("u64 value was too large");
  }
  return TomlValue(static_cast<std::int64_t>(v));
}

template <class T>
requires std::is_integral_v<T> &&(!std::same_as<T, bool>)struct Codec<T> {
  static constexpr std::string_view expected() {
    if constexpr (std::same_as<T, std::uint64_t>)
      return "u64";
    else if constexpr (std::same_as<T, std::uint32_t>)
      return "u32";
    else if constexpr (std::same_as<T, std::uint16_t>)
      return "u16";
    else if constexpr (std::same_as<T, std::uint8_t>)
      return "u8";
    else if constexpr (std::same_as<T, std::int64_t>)
      return "i64";
    else if constexpr (std::same_as<T, std::int32_t>)
      return "i32";
    else
      return "integer";
  }

  template <class Node>
  [[nodiscard]] static Result<T> read(const Node& node) {
    return read_integer<T>(node, expected());
  }

  static json::Value write(T v) { return json::Value(v); }
  [[nodiscard]] static Result<TomlValue> write_toml(T v) { return write_toml_integer(v); }
};

// An unsigned size, the machine's word (64 bits here). It has a type of its
// own because its readers name it "usize" where a u64 field says "u64".
struct Usize {
  std::size_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};

template <>
struct Codec<Usize> {
  static constexpr std::string_view expected() { return "usize"; }
  template <class Node>
  [[nodiscard]] static Result<Usize> read(const Node& node) {
    auto n = read_integer<std::size_t>(node, expected());
    if (!n) return std::unexpected(std::move(n.error()));
    return Usize{*n};
  }
  static json::Value write(Usize v) { return json::Value(v.value); }
  [[nodiscard]] static Result<TomlValue> write_toml(Usize v) { return write_toml_integer(v.value); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected() { return "a boolean"; }
  template <class Node>
  [[nodiscard]] static Result<bool> read(const Node& node) {
    if (node.kind() != NodeKind::Bool) return invalid_type(node, expected());
    return node.bool_value();
  }
  static json::Value write(bool v) { return json::Value(v); }
  [[nodiscard]] static Result<TomlValue> write_toml(bool v) { return TomlValue(v); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected() { return "a string"; }
  template <class Node>
  [[nodiscard]] static Result<std::string> read(const Node& node) {
    if (node.kind() != NodeKind::String) return invalid_type(node, expected());
    return std::string(node.string_value());
  }
  static json::Value write(const std::string& v) { return json::Value(v); }
  [[nodiscard]] static Result<TomlValue> write_toml(const std::string& v) { return TomlValue(v); }
};

// Any JSON value, null included, taken as it is.
template <>
struct Codec<json::Value> {
  static constexpr std::string_view expected() { return "any valid JSON value"; }
  template <class Node>
  [[nodiscard]] static Result<json::Value> read(const Node& node) {
    return node.to_json();
  }
  static json::Value write(const json::Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected() { return Codec<T>::expected(); }
  template <class Node>
  [[nodiscard]] static Result<std::optional<T>> read(const Node& node) {
    if (node.kind() == NodeKind::Null) return std::optional<T>{};
    auto v = Codec<T>::read(node);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static json::Value write(const std::optional<T>& v) {
    return v ? Codec<T>::write(*v) : json::Value(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected() { return "a sequence"; }
  template <class Node>
  [[nodiscard]] static Result<std::vector<T>> read(const Node& node) {
    if (node.kind() != NodeKind::Array) return invalid_type(node, expected());
    std::vector<T> out;
    out.reserve(node.size());
    for (std::size_t i = 0; i < node.size(); ++i) {
      auto v = read_nested<T>(node.element(i));
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
  static json::Value write(const std::vector<T>& v) {
    json::Value out = json::Value::array();
    for (const auto& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
  [[nodiscard]] static Result<TomlValue> write_toml(const std::vector<T>& v) {
    TomlArray out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto element = Codec<T>::write_toml(item);
      if (!element) return element;
      out.push_back(std::move(*element));
    }
    return TomlValue(std::move(out));
  }
};

// A map with text keys, written in the byte order of its keys; of repeated
// keys the last wins.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expected() { return "a map"; }
  template <class Node>
  [[nodiscard]] static Result<std::map<std::string, T>> read(const Node& node) {
    if (node.kind() != NodeKind::Object) return invalid_type(node, expected());
    std::map<std::string, T> out;
    std::optional<Error> error;
    node.for_each_entry([&](std::string_view key, const auto& value) {
      auto v = read_nested<T>(key, value);
      if (!v) {
        error = std::move(v.error());
        return false;
      }
      out.insert_or_assign(std::string(key), std::move(*v));
      return true;
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
  }
  static json::Value write(const std::map<std::string, T>& v) {
    json::Value out = json::Value::object();
    for (const auto& [key, item] : v) json::append_new_key(out, key, Codec<T>::write(item));
    return out;
  }
  [[nodiscard]] static Result<TomlValue> write_toml(const std::map<std::string, T>& v) {
    TomlTable out;
    for (const auto& [key, item] : v) {
      auto entry = Codec<T>::write_toml(item);
      if (!entry) return entry;
      out.insert_or_assign(key, std::move(*entry));
    }
    return TomlValue(std::move(out));
  }
};

// ---- enumerations of plain values

// Specialise with `static constexpr std::array<std::string_view, N> names`,
// listing the variants' texts in the order of the enumerators 0..N-1.
template <class E>
struct EnumNames;

template <class E>
concept PlainEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
};

template <PlainEnum E>
constexpr std::string_view enum_name(E e) {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

std::string unknown_variant_message(std::string_view found, const std::string_view* names,
                                    std::size_t count);

template <PlainEnum E>
struct Codec<E> {
  static constexpr std::string_view expected() { return "string or map"; }

  [[nodiscard]] static Result<E> from_name(std::string_view s) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return static_cast<E>(i);
    return fail(unknown_variant_message(s, names.data(), names.size()));
  }

  // The value's shapes are the text format's business; the names are ours.
  template <class Node>
  [[nodiscard]] static Result<E> read(const Node& node) {
    return node.template read_variant<E>(&from_name, expected());
  }

  static json::Value write(E v) { return json::Value(std::string(enum_name(v))); }
  [[nodiscard]] static Result<TomlValue> write_toml(E v) {
    return TomlValue(std::string(enum_name(v)));
  }
};

}  // namespace mox::record
