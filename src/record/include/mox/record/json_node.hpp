#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mox/record/error.hpp"
#include "mox/record/json.hpp"

namespace mox::record {

enum class NodeKind { Null, Bool, Integer, Float, String, Array, Object };

// A read-only view of one JSON value, as the record readers see values.
// Another value model (TOML) provides the same members.
class JsonNode {
 public:
  explicit JsonNode(const json::Value& v) : v_(&v) {}

  NodeKind kind() const;
  bool bool_value() const { return v_->get<bool>(); }
  const std::string& string_value() const { return v_->get_ref<const std::string&>(); }
  // The integer when it is one and fits the type.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::string integer_text() const;

  std::size_t size() const { return v_->size(); }
  JsonNode element(std::size_t i) const { return JsonNode((*v_)[i]); }

  // Calls f(key, node) for each entry in order while f returns true.
  template <class F>
  void for_each_entry(F&& f) const {
    for (const auto& [key, value] : v_->items())
      if (!f(std::string_view(key), JsonNode(value))) return;
  }

  // What was found, as reader messages name it: null, boolean `true`,
  // integer `5`, floating point `1.5`, string "x", sequence, map.
  std::string unexpected() const;

  // An enumeration value: a string naming the variant, or a map of one entry
  // whose key names it and whose value is null. `lookup` turns a name into the
  // variant or its refusal; `expected` is what a value of another kind is
  // refused as.
  template <class E, class Lookup>
  [[nodiscard]] Result<E> read_variant(Lookup&& lookup, std::string_view expected) const {
    if (kind() == NodeKind::String) return lookup(string_value());
    if (kind() != NodeKind::Object) return invalid_type(*this, expected);
    Result<E> out = fail("invalid value: map, expected map with a single key");
    if (size() != 1) return out;
    for_each_entry([&](std::string_view key, const JsonNode& value) {
      out = lookup(key);
      if (out && value.kind() != NodeKind::Null) out = invalid_type(value, "unit");
      return false;
    });
    return out;
  }

  // An array read as a record may not hold more elements than it has fields.
  static constexpr bool refuses_extra_elements() { return true; }

  json::Value to_json() const { return *v_; }

 private:
  const json::Value* v_;
};

}  // namespace mox::record
