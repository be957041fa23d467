#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mox/record/error.hpp"

// TOML values as this system holds them: plain values that own everything in
// them (a copy is a deep copy), tables ordered by the bytes of their keys.
// Values read from a document also keep their line and column, and table
// entries the position of their key, which gives the document's order.
namespace mox::record {

class TomlValue;

struct TomlDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  friend bool operator==(const TomlDate&, const TomlDate&) = default;
};

struct TomlTime {
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const TomlTime&, const TomlTime&) = default;
};

// An offset date-time, a local date-time, a local date or a local time.
struct TomlDateTime {
  std::optional<TomlDate> date;
  std::optional<TomlTime> time;
  std::optional<int> offset_minutes;  // only with both date and time

  // As TOML writes it: 1979-05-27T07:32:00.5-07:00, 1979-05-27, 07:32:00, "Z"
  // for a zero offset.
  std::string text() const;
  friend bool operator==(const TomlDateTime&, const TomlDateTime&) = default;
};

using TomlArray = std::vector<TomlValue>;

struct TomlEntry;

class TomlTable {
 public:
  using const_iterator = std::vector<TomlEntry>::const_iterator;

  // Defined below TomlEntry, which they need whole.
  std::size_t size() const;
  bool empty() const;
  // Entries in ascending byte order of their keys.
  const_iterator begin() const;
  const_iterator end() const;

  void reserve(std::size_t entries);

  const TomlValue* find(std::string_view key) const;
  TomlValue* find(std::string_view key);
  // Puts `value` under `key`, replacing what was there.
  TomlValue& insert_or_assign(std::string key, TomlValue value, TextPosition key_at = {});

  // The entries in the order of their keys' positions; entries without one
  // (made in code) keep byte order among themselves, after those with one.
  std::vector<const TomlEntry*> in_document_order() const;

  friend bool operator==(const TomlTable&, const TomlTable&);

 private:
  std::vector<TomlEntry> entries_;
};

class TomlValue {
 public:
  enum class Kind { String, Integer, Float, Bool, DateTime, Array, Table };

  // Defined below TomlEntry: a value may hold a table, whose entries must be
  // whole where one is made.
  TomlValue();
  TomlValue(std::string s);
  TomlValue(const char* s);
  template <std::signed_integral I>
  TomlValue(I n);
  TomlValue(double x);
  TomlValue(bool b);
  TomlValue(TomlDateTime t);
  TomlValue(TomlArray a);
  TomlValue(TomlTable t);

  Kind kind() const { return static_cast<Kind>(data_.index()); }

  // Each accessor requires the matching kind.
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  bool as_bool() const { return std::get<bool>(data_); }
  const TomlDateTime& as_datetime() const { return std::get<TomlDateTime>(data_); }
  const TomlArray& as_array() const { return std::get<TomlArray>(data_); }
  TomlArray& as_array() { return std::get<TomlArray>(data_); }
  const TomlTable& as_table() const { return std::get<TomlTable>(data_); }
  TomlTable& as_table() { return std::get<TomlTable>(data_); }

  // Where the value stands in its document; none for a value made in code.
  std::optional<TextPosition> position() const;
  void set_position(TextPosition at) { at_ = at; }

  // Compares contents; positions do not count.
  friend bool operator==(const TomlValue& a, const TomlValue& b) { return a.data_ == b.data_; }

 private:
  // In the order of Kind.
  std::variant<std::string, std::int64_t, double, bool, TomlDateTime, TomlArray, TomlTable> data_;
  TextPosition at_;
};

struct TomlEntry {
  std::string key;
  TomlValue value;
  TextPosition key_at;  // where the key first stands in its document; 0 when made in code
};

inline TomlValue::TomlValue() : data_(TomlTable{}) {}
inline TomlValue::TomlValue(std::string s) : data_(std::move(s)) {}
inline TomlValue::TomlValue(const char* s) : data_(std::string(s)) {}
template <std::signed_integral I>
TomlValue::TomlValue(I n) : data_(static_cast<std::int64_t>(n)) {}
inline TomlValue::TomlValue(double x) : data_(x) {}
inline TomlValue::TomlValue(bool b) : data_(b) {}
inline TomlValue::TomlValue(TomlDateTime t) : data_(std::move(t)) {}
inline TomlValue::TomlValue(TomlArray a) : data_(std::move(a)) {}
inline TomlValue::TomlValue(TomlTable t) : data_(std::move(t)) {}

inline std::size_t TomlTable::size() const { return entries_.size(); }
inline bool TomlTable::empty() const { return entries_.empty(); }
inline TomlTable::const_iterator TomlTable::begin() const { return entries_.begin(); }
inline TomlTable::const_iterator TomlTable::end() const { return entries_.end(); }
inline void TomlTable::reserve(std::size_t entries) { entries_.reserve(entries); }

}  // namespace mox::record
