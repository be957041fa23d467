/*
 * Formats TOML date-times and keeps the entries of a table. The entries stay sorted by key, so
 * find() and insert_or_assign() locate a key by bisection, and in_document_order() recovers the
 * written order from the key positions. A line of 0 marks a missing position, in keys and values
 * alike.
 */
#include "mox/record/toml_value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace mox::record {
namespace {

bool key_less(const TomlEntry& e, std::string_view key) { return e.key < key; }

bool has_position(const TextPosition& at) { return at.line != 0; }

bool before_in_document(const TomlEntry* a, const TomlEntry* b) {
  // Placed keys go before unplaced ones. Keys that tie keep their key order, because the caller
  // sorts stably.
  if (has_position(a->key_at) != has_position(b->key_at)) return has_position(a->key_at);
  if (a->key_at.line != b->key_at.line) return a->key_at.line < b->key_at.line;
  return a->key_at.column < b->key_at.column;
}

}  // namespace

std::string TomlDateTime::text() const {
  std::string out;
  // Each part is optional, so a date alone gives "1979-05-27" and a time alone "07:32:00", without
  // the 'T'.
  if (date) out = fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
  if (date && time) out += 'T';
  if (time) {
    out += fmt::format("{:02}:{:02}:{:02}", time->hour, time->minute, time->second);
    if (time->nanosecond != 0) {
      // Nine digits keep the leading zeros, then the trailing ones go: 500000000 gives ".5", 1000
      // gives ".000001". The check for zero above ensures that a digit remains.
      std::string fraction = fmt::format("{:09}", time->nanosecond);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      out += '.' + fraction;
    }
  }
  if (offset_minutes) {
    if (*offset_minutes == 0) {
      out += 'Z';
    } else {
      // The sign is written apart, as division and remainder would both carry it: -90 gives
      // "-01:30".
      const int minutes = std::abs(*offset_minutes);
      out +=
          fmt::format("{}{:02}:{:02}", *offset_minutes < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
  }
  return out;
}

const TomlValue* TomlTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  // The bisection stops at the first key not less than `key`, which may be a different one. The
  // pointer leads into entries_, so a later insertion can invalidate it.
  return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

TomlValue* TomlTable::find(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

TomlValue& TomlTable::insert_or_assign(std::string key, TomlValue value, TextPosition key_at) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  if (it != entries_.end() && it->key == key) {
    // A key already present gets the new value and position, so keys stay unique.
    it->value = std::move(value);
    it->key_at = key_at;
    return it->value;
  }
  // Inserting at the place found keeps the order on which the searches rely.
  return entries_.insert(it, TomlEntry{std::move(key), std::move(value), key_at})->value;
}

std::vector<const TomlEntry*> TomlTable::in_document_order() const {
  std::vector<const TomlEntry*> order;
  order.reserve(entries_.size());
  for (const auto& entry : entries_) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(), before_in_document);
  return order;
}

bool operator==(const TomlTable& a, const TomlTable& b) {
  // Both sides are sorted, so the order of insertion does not matter, and tables of different
  // sizes are unequal. Key positions are not compared.
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const TomlEntry& x, const TomlEntry& y) { return x.key == y.key && x.value == y.value; });
}

std::optional<TextPosition> TomlValue::position() const {
  if (!has_position(at_)) return std::nullopt;
  return at_;
}

}  // namespace mox::record
