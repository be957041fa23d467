#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mox/record/codec.hpp"
#include "mox/record/error.hpp"
#include "mox/record/toml_value.hpp"

namespace mox::record {

// Where a TOML value comes from settles how readers meet it.
enum class TomlOrigin {
  // Parsed from a document: table entries in document order, array elements
  // beyond a record's fields ignored, a date-time handed over as a table of
  // one entry under a key no record declares, errors with line and column.
  Document,
  // A value tree made in code (a merged overlay): entries in byte order of
  // their keys, extra array elements refused, a date-time handed over as its
  // text, errors with the dotted path of keys.
  Tree,
};

// A read-only view of one TOML value with the members of JsonNode, so that
// every record reads from TOML through the same codecs.
class TomlNode {
 public:
  TomlNode(const TomlValue& v, TomlOrigin origin) : v_(&v), origin_(origin) {}

  NodeKind kind() const;
  bool bool_value() const { return v_->as_bool(); }
  std::string string_value() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const { return v_->as_integer(); }
  std::string integer_text() const;

  std::size_t size() const;
  TomlNode element(std::size_t i) const { return TomlNode(v_->as_array()[i], origin_); }

  // Calls f(key, node) for each entry in this origin's order while f returns true.
  template <class F>
  void for_each_entry(F&& f) const {
    if (datetime_as_table()) {
      f(std::string_view(kDateTimeKey), text_of_datetime());
      return;
    }
    const TomlTable& table = v_->as_table();
    if (origin_ == TomlOrigin::Tree) {
      for (const auto& entry : table)
        if (!f(std::string_view(entry.key), TomlNode(entry.value, origin_))) return;
      return;
    }
    for (const TomlEntry* entry : table.in_document_order())
      if (!f(std::string_view(entry->key), TomlNode(entry->value, origin_))) return;
  }

  // What was found, as reader messages name it: boolean `true`, integer `5`,
  // floating point `1.5`, string "x", sequence, map.
  std::string unexpected() const;

  // An enumeration value: a string naming the variant, or a table of exactly
  // one entry whose key names it and whose value is an empty table or array.
  // The shape is judged first, then the name, then the value under it.
  template <class E, class Lookup>
  [[nodiscard]] Result<E> read_variant(Lookup&& lookup, std::string_view /*expected*/) const {
    if (v_->kind() == TomlValue::Kind::String) return lookup(v_->as_string());
    if (v_->kind() != TomlValue::Kind::Table) return fail(not_a_variant_message());
    const TomlTable& table = v_->as_table();
    if (table.size() != 1) return fail(entry_count_message(table.size()));
    Result<E> out = lookup(table.begin()->key);
    if (!out) return out;
    if (auto refusal = unit_value_refusal(table.begin()->value)) return fail(std::move(*refusal));
    return out;
  }

  bool refuses_extra_elements() const { return origin_ == TomlOrigin::Tree; }

  std::optional<TextPosition> position() const;

  TomlValue to_toml() const { return *v_; }

 private:
  static constexpr std::string_view kDateTimeKey = "$datetime";

  bool is_datetime() const { return v_->kind() == TomlValue::Kind::DateTime; }
  bool datetime_as_table() const { return is_datetime() && !datetime_as_text_; }
  TomlNode text_of_datetime() const;
  std::string not_a_variant_message() const;
  static std::string entry_count_message(std::size_t count);
  static std::optional<std::string> unit_value_refusal(const TomlValue& value);

  const TomlValue* v_;
  TomlOrigin origin_;
  bool datetime_as_text_ = origin_ == TomlOrigin::Tree;
};

// Any TOML value, taken as it is (date-times stay date-times).
template <>
struct Codec<TomlValue> {
  static constexpr std::string_view expected() { return "any valid TOML value"; }
  [[nodiscard]] static Result<TomlValue> read(const TomlNode& node) { return node.to_toml(); }
  [[nodiscard]] static Result<TomlValue> write_toml(const TomlValue& v) { return v; }
};

}  // namespace mox::record
