/*
 * Presents one parsed JSON value in the terms readers share: a node kind, range-checked integers,
 * and the wording for a value that was not expected. kind() folds nlohmann's signed and unsigned
 * integer types into one Integer, so the integer accessors look at the stored type again before
 * they convert.
 */
#include "mox/record/json_node.hpp"

#include <fmt/format.h>

#include "float_text.hpp"
#include "mox/platform/debug_quote.hpp"

namespace mox::record {

NodeKind JsonNode::kind() const {
  switch (v_->type()) {
    case json::Value::value_t::null:
      return NodeKind::Null;
    case json::Value::value_t::boolean:
      return NodeKind::Bool;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return NodeKind::Integer;
    case json::Value::value_t::number_float:
      return NodeKind::Float;
    case json::Value::value_t::string:
      return NodeKind::String;
    case json::Value::value_t::array:
      return NodeKind::Array;
    default:
      return NodeKind::Object;
  }
}

// The unsigned test comes first because is_number_integer() holds for both storages. A signed 5
// made in code still reads as 5, while -1 gives none.
std::optional<std::uint64_t> JsonNode::as_u64() const {
  if (v_->is_number_unsigned()) return v_->get<std::uint64_t>();
  if (v_->is_number_integer()) {
    const auto n = v_->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::int64_t> JsonNode::as_i64() const {
  if (v_->is_number_unsigned()) {
    const auto n = v_->get<std::uint64_t>();
    // Above 9223372036854775807 the cast would come out negative, so such a value gives none.
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (v_->is_number_integer()) return v_->get<std::int64_t>();
  return std::nullopt;
}

// Needs a node of kind Integer. Reading unsigned storage as unsigned keeps 18446744073709551615
// from printing as -1.
std::string JsonNode::integer_text() const {
  if (v_->is_number_unsigned()) return fmt::format("{}", v_->get<std::uint64_t>());
  return fmt::format("{}", v_->get<std::int64_t>());
}

std::string JsonNode::unexpected() const {
  switch (kind()) {
    case NodeKind::Null:
      return "null";
    case NodeKind::Bool:
      return fmt::format("boolean `{}`", bool_value());
    case NodeKind::Integer:
      return fmt::format("integer `{}`", integer_text());
    case NodeKind::Float:
      return fmt::format("floating point `{}`", float_text(v_->get<double>()));
    case NodeKind::String:
      return "string " + platform::debug_quote(string_value());
    case NodeKind::Array:
      return "sequence";
    case NodeKind::Object:
      return "map";
  }
  return "map";
}

}  // namespace mox::record
