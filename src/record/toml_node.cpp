/*
 * Presents one TOML value as a generic node for reading records: it maps the value's kind, hands
 * out its contents and words the refusals about it. A date-time is the special case. It reads as
 * an object with a single entry until text_of_datetime() gives a copy that reads as a string, and
 * kind() follows that flag. The integer readers do not ask for the kind themselves, so a caller
 * settles it with kind() first.
 */
#include "mox/record/toml_node.hpp"

#include <fmt/format.h>

#include <cmath>

#include "float_text.hpp"
#include "mox/platform/debug_quote.hpp"

namespace mox::record {
namespace {

using Kind = TomlValue::Kind;

// NaN and the infinities are spelled out here, so float_text gets finite numbers alone. The sign
// of a NaN is dropped, that of an infinity kept.
std::string float_display(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return float_text(x);
}

// TOML's own names of the kinds, as the refusal of a variant's value says them.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::Bool:
      return "boolean";
    case Kind::DateTime:
      return "datetime";
    case Kind::Array:
      return "array";
    case Kind::Table:
      return "table";
  }
  return "table";
}

}  // namespace

NodeKind TomlNode::kind() const {
  switch (v_->kind()) {
    case Kind::String:
      return NodeKind::String;
    case Kind::Integer:
      return NodeKind::Integer;
    case Kind::Float:
      return NodeKind::Float;
    case Kind::Bool:
      return NodeKind::Bool;
    case Kind::DateTime:
      return datetime_as_text_ ? NodeKind::String : NodeKind::Object;
    case Kind::Array:
      return NodeKind::Array;
    case Kind::Table:
      return NodeKind::Object;
  }
  return NodeKind::Object;
}

std::string TomlNode::string_value() const {
  return is_datetime() ? v_->as_datetime().text() : v_->as_string();
}

std::optional<std::uint64_t> TomlNode::as_u64() const {
  const std::int64_t n = v_->as_integer();
  // A negative number has no unsigned form: -1 gives none instead of wrapping to
  // 18446744073709551615. What passes fits, so the cast loses nothing.
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::string TomlNode::integer_text() const { return fmt::format("{}", v_->as_integer()); }

std::size_t TomlNode::size() const {
  // This has to come first: a date-time holds neither an array nor a table, and the lines below
  // would read it as a table.
  if (datetime_as_table()) return 1;
  if (v_->kind() == Kind::Array) return v_->as_array().size();
  return v_->as_table().size();
}

std::string TomlNode::unexpected() const {
  // Switches on the node's kind, not the value's, so a date-time is called "map" or, once read as
  // text, a quoted string.
  switch (kind()) {
    case NodeKind::Bool:
      return fmt::format("boolean `{}`", bool_value());
    case NodeKind::Integer:
      return fmt::format("integer `{}`", integer_text());
    case NodeKind::Float:
      return fmt::format("floating point `{}`", float_display(v_->as_float()));
    case NodeKind::String:
      return "string " + platform::debug_quote(string_value());
    case NodeKind::Array:
      return "sequence";
    case NodeKind::Null:
    case NodeKind::Object:
      break;
  }
  return "map";
}

std::optional<TextPosition> TomlNode::position() const {
  if (origin_ == TomlOrigin::Tree) return std::nullopt;
  return v_->position();
}

TomlNode TomlNode::text_of_datetime() const {
  // The flag is set on a copy, so this node keeps reading the date-time as before.
  TomlNode text = *this;
  text.datetime_as_text_ = true;
  return text;
}

std::string TomlNode::not_a_variant_message() const {
  if (origin_ == TomlOrigin::Document) return "wanted string or table";
  return "invalid type: unit variant, expected string only";
}

std::string TomlNode::entry_count_message(std::size_t count) {
  // Meant for a count other than 1, which would get the second wording. From two on the number is
  // not told: 2 and 5 read alike.
  if (count == 0) return "wanted exactly 1 element, found 0 elements";
  return "wanted exactly 1 element, more than 1 element";
}

std::optional<std::string> TomlNode::unit_value_refusal(const TomlValue& value) {
  switch (value.kind()) {
    case Kind::Table:
      // None means the value is accepted: an empty table or array can stand for "no data".
      if (value.as_table().empty()) return std::nullopt;
      return "expected empty table";
    case Kind::Array:
      if (value.as_array().empty()) return std::nullopt;
      return "expected empty array";
    default:
      return fmt::format("expected table, found {}", kind_name(value.kind()));
  }
}

}  // namespace mox::record
