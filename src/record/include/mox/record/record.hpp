#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mox/record/codec.hpp"

// Records declare their fields once, in order; readers and writers derive
// from that list:
//
//   struct KillReq {
//     std::uint64_t session_id = 0;
//     static constexpr std::string_view record_name = "KillReq";
//     static constexpr auto record_fields() {
//       return std::tuple{record::required("session_id", &KillReq::session_id)};
//     }
//   };
//
// A record reads from an object (entries in order; unknown keys skipped; a
// known key met twice fails) or from an array (elements in field order; more
// elements than fields fail unless the node's format ignores them).
namespace mox::record {

enum class Presence {
  Required,  // absent: "missing field `k`"
  Default,   // absent: keeps the member's initial value
  Optional,  // absent: none
};

namespace detail {

// Whether `value` is what a freshly made record holds in `member`, which is
// what reading leaves in a defaulted field whose key is missing.
template <class R, class M>
bool is_initial_value(M R::*member, const M& value) {
  static const R fresh{};
  return value == fresh.*member;
}

}  // namespace detail

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
  bool omit_empty = false;  // left out on write when none or empty
  // Set: left out on write when it holds the record's initial value.
  bool (*is_initial)(M R::*, const M&) = nullptr;

  constexpr Field omit_if_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  // For a defaulted field, whose missing key reads back as that value.
  constexpr Field omit_if_default() const {
    Field f = *this;
    f.is_initial = &detail::is_initial_value<R, M>;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::Required};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Presence::Default};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::Optional};
}

template <class R>
concept Record = requires {
  { R::record_name } -> std::convertible_to<std::string_view>;
  R::record_fields();
};

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(R::record_fields())>;
}

namespace detail {

template <class M>
bool is_empty_value(const std::optional<M>& v) {
  return !v.has_value();
}
template <class M>
requires requires(const M& m) { m.empty(); }
bool is_empty_value(const M& v) { return v.empty(); }

// Calls f(index, field) for each field until f returns false.
template <class R, class F>
void for_each_field(F&& f) {
  constexpr auto fields = R::record_fields();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // A fold over the fields: && stops it at the first f that returns false.
    (void)(f(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)) && ...);
  }
  (std::make_index_sequence<field_count<R>()>{});
}

template <class M>
inline constexpr bool is_optional = false;
template <class M>
inline constexpr bool is_optional<std::optional<M>> = true;

template <class R, class M>
bool left_out(const Field<R, M>& field, const M& value) {
  if constexpr (requires { is_empty_value(value); }) {
    if (field.omit_empty && is_empty_value(value)) return true;
  }
  return field.is_initial && field.is_initial(field.member, value);
}

// A field's value, or the value inside a present optional one.
template <class M>
[[nodiscard]] Result<TomlValue> write_toml_present(const M& value) {
  if constexpr (is_optional<M>)
    return Codec<typename M::value_type>::write_toml(*value);
  else
    return Codec<M>::write_toml(value);
}

template <class M>
struct member_type;
template <class R, class M>
struct member_type<M R::*> {
  using type = M;
};

std::string struct_expected(std::string_view name);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t index, std::string_view name, std::size_t count);
std::string fewer_elements(std::size_t given);

// Reads entries given by `for_each_entry(callback(key, node) -> bool)`.
template <Record R, class ForEachEntry>
[[nodiscard]] Result<R> read_entries(ForEachEntry&& for_each_entry) {
  R out{};
  std::array<bool, field_count<R>()> seen{};
  std::optional<Error> error;
  for_each_entry([&](std::string_view key, const auto& node) {
    for_each_field<R>([&](auto index, const auto& field) {
      if (field.key != key) return true;
      if (seen[index]) {
        error = Error{duplicate_field(key)};
        return false;
      }
      seen[index] = true;
      using M = std::remove_cvref_t<decltype(out.*field.member)>;
      auto v = read_nested<M>(key, node);
      if (v)
        out.*field.member = std::move(*v);
      else
        error = std::move(v.error());
      return false;
    });
    return !error;
  });
  if (error) return std::unexpected(std::move(*error));
  for_each_field<R>([&](auto index, const auto& field) {
    if (!seen[index] && field.presence == Presence::Required) {
      error = Error{missing_field(field.key)};
      return false;
    }
    return true;
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

template <Record R, class Node>
[[nodiscard]] Result<R> read_elements(const Node& node) {
  R out{};
  std::optional<Error> error;
  const std::size_t given = node.size();
  for_each_field<R>([&](auto index, const auto& field) {
    if (index >= given) {
      if (field.presence == Presence::Required)
        error = Error{invalid_length(index, R::record_name, field_count<R>())};
      return !error;
    }
    using M = std::remove_cvref_t<decltype(out.*field.member)>;
    auto v = read_nested<M>(node.element(index));
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    out.*field.member = std::move(*v);
    return true;
  });
  if (error) return std::unexpected(std::move(*error));
  if (given > field_count<R>() && node.refuses_extra_elements()) return fail(fewer_elements(given));
  return out;
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static std::string expected() { return detail::struct_expected(R::record_name); }

  template <class Node>
  [[nodiscard]] static Result<R> read(const Node& node) {
    if (node.kind() == NodeKind::Object)
      return detail::read_entries<R>([&](auto&& f) { node.for_each_entry(f); });
    if (node.kind() == NodeKind::Array) return detail::read_elements<R>(node);
    return invalid_type(node, expected());
  }

  static json::Value write(const R& r) {
    json::Value out = json::Value::object();
    detail::for_each_field<R>([&](auto, const auto& field) {
      const auto& value = r.*field.member;
      using M = std::remove_cvref_t<decltype(value)>;
      if (detail::left_out(field, value)) return true;
      json::append_new_key(out, std::string(field.key), Codec<M>::write(value));
      return true;
    });
    return out;
  }

  // A table of the fields that are written; TOML has no null, so an absent
  // optional field is always left out. The first value that cannot be written
  // fails the whole record.
  [[nodiscard]] static Result<TomlValue> write_toml(const R& r) {
    TomlTable out;
    out.reserve(field_count<R>());
    std::optional<Error> error;
    detail::for_each_field<R>([&](auto, const auto& field) {
      const auto& value = r.*field.member;
      using M = std::remove_cvref_t<decltype(value)>;
      if (detail::left_out(field, value)) return true;
      if constexpr (detail::is_optional<M>) {
        if (!value) return true;
      }
      auto written = detail::write_toml_present(value);
      if (!written) {
        error = std::move(written.error());
        return false;
      }
      out.insert_or_assign(std::string(field.key), std::move(*written));
      return true;
    });
    if (error) return std::unexpected(std::move(*error));
    return TomlValue(std::move(out));
  }
};

// The keys of a record's fields, in field order.
template <Record R>
std::vector<std::string_view> field_keys() {
  std::vector<std::string_view> keys;
  detail::for_each_field<R>([&](auto, const auto& field) {
    keys.push_back(field.key);
    return true;
  });
  return keys;
}

// ---- entry points

template <class T>
[[nodiscard]] Result<T> read(const json::Value& value) {
  return Codec<T>::read(JsonNode(value));
}

// Reads a record from a parsed text: a top-level object is read from its
// entries as written, so a known key given twice fails with "duplicate field".
template <Record R>
[[nodiscard]] Result<R> read(const json::Document& doc) {
  if (!doc.is_object) return read<R>(doc.value);
  return detail::read_entries<R>([&](auto&& f) {
    for (const auto& [key, value] : doc.entries)
      if (!f(std::string_view(key), JsonNode(value))) return;
  });
}

template <Record R>
[[nodiscard]] Result<R> from_text(std::string_view text,
                                  json::RepeatedKeys repeated = json::RepeatedKeys::Fold) {
  auto doc = json::parse_document(text, repeated);
  if (!doc) return fail(std::move(doc.error().message));
  return read<R>(*doc);
}

template <class T>
json::Value to_json(const T& value) {
  return Codec<T>::write(value);
}

}  // namespace mox::record
