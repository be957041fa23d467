#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Strict JSON text in and out. Values keep their key order; a key repeated in
// one object keeps its first position and its last value.
namespace mox::record::json {

using Value = nlohmann::ordered_json;
using Entry = std::pair<std::string, Value>;
using Entries = std::vector<Entry>;

struct ParseError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// A parsed text. For a top-level object `entries` holds its entries as written,
// repeated keys included, and `value` is null; otherwise `value` holds it.
struct Document {
  bool is_object = false;
  Entries entries;
  Value value;

  // The value with repeated top-level keys folded (first position, last value).
  Value into_value() &&;
};

inline constexpr int kMaxDepth = 127;

// What a key given twice in one object does: folds as above, or makes the
// text unreadable ("duplicate key `k`"), at any depth. Record files refuse.
enum class RepeatedKeys { Fold, Refuse };

// Refuses a byte-order mark, nesting deeper than kMaxDepth, invalid UTF-8 and
// anything after the value. Messages end with "at line L column C", except
// that of a refused repeated key.
[[nodiscard]] std::expected<Document, ParseError> parse_document(
    std::string_view text, RepeatedKeys repeated = RepeatedKeys::Fold);
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text);

// Never throw: invalid UTF-8 in texts is written as U+FFFD.
std::string dump_compact(const Value& value);
// Two-space indent.
std::string dump_pretty(const Value& value);

// Equality of JSON values: objects regardless of member order; integers
// and floating point numbers never equal.
bool same_value(const Value& a, const Value& b);

// Appends an entry without searching for its key: the caller knows it is new.
void append_new_key(Value& object, std::string key, Value value);

}  // namespace mox::record::json
