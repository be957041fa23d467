/*
 * Parses JSON text through nlohmann's SAX interface and words each failure with its own message.
 * parse_with() runs a Builder, which keeps one frame per open container and hands each finished
 * value to the frame below it. When parsing stops, the builder's flags and a second scan of the
 * text decide which message applies, so the order of those checks matters. parse_document() leaves
 * the top-level entries as a list, and parse() asks for the finished value.
 */
#include <fmt/format.h>

#include <functional>
#include <optional>

#include "json_scan.hpp"
#include "mox/record/json.hpp"

namespace mox::record::json {
namespace {

struct Location {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column (1-based, in bytes) of the byte at `offset`; an offset of
// zero bytes read is column 0.
Location locate(std::string_view text, std::size_t bytes_read) {
  Location loc;
  for (std::size_t i = 0; i < bytes_read && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++loc.line;
      loc.column = 0;
    } else {
      ++loc.column;
    }
  }
  return loc;
}

ParseError error_at(std::string_view text, std::string_view what, std::size_t bytes_read) {
  const Location loc = locate(text, bytes_read);
  return ParseError{fmt::format("{} at line {} column {}", what, loc.line, loc.column)};
}

using scan::skip_blanks;
using scan::skip_string;

// Offset of the first NUL byte that is not inside a string; the size when none.
std::size_t first_nul_outside_strings(std::string_view text) {
  // Most texts hold none, and a search for one byte is fast.
  if (text.find('\0') == std::string_view::npos) return text.size();
  // Strings are stepped over whole, so a NUL inside one is left to the parser, which refuses it as
  // an unescaped control character.
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '\0') return pos;
    pos = text[pos] == '"' ? skip_string(text, pos) : pos + 1;
  }
  return text.size();
}

// Offset of the opening bracket that first goes deeper than the limit.
std::size_t offset_of_excess_depth(std::string_view text) {
  int depth = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    // Brackets inside a string open nothing and must not change the depth.
    if (c == '"') {
      pos = skip_string(text, pos);
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return pos;
    } else if (c == '}' || c == ']') {
      --depth;
    }
    ++pos;
  }
  return text.size();
}

// Positions of the keys of one object's entries, in an open-addressing table
// of entry numbers: no allocation per key, no copy of a key.
class KeyIndex {
 public:
  // The position of `key` among `entries`, or none after recording that the
  // entry about to be appended at `entries.size()` holds it.
  std::optional<std::size_t> find_or_add(const Entries& entries, std::string_view key) {
    // At most half the slots are filled, so probe() meets an empty slot and ends. The first key
    // makes a table of 16, and the ninth, with (8 + 1) * 2 = 18 over 16, doubles it to 32.
    if ((count_ + 1) * 2 > slots_.size()) grow(entries);
    std::size_t slot = probe(entries, key);
    if (slots_[slot] != 0) return slots_[slot] - 1;
    // Slots hold the entry's position plus one, since 0 marks an empty slot. The caller must
    // append the entry right after this call, or the slot points past the end of `entries`.
    slots_[slot] = entries.size() + 1;
    ++count_;
    return std::nullopt;
  }

 private:
  // Linear probing: stops at the slot that holds `key` or at the first empty one. The mask works
  // as a modulo only because the size is a power of two, such as mask 15 for 16 slots.
  std::size_t probe(const Entries& entries, std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = std::hash<std::string_view>{}(key)&mask;
    while (slots_[slot] != 0 && entries[slots_[slot] - 1].first != key) slot = (slot + 1) & mask;
    return slot;
  }

  void grow(const Entries& entries) {
    std::vector<std::size_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    // A new size means a new mask, so each entry is placed again. The recorded keys differ from
    // one another, so each probe ends at an empty slot.
    for (std::size_t entry : old)
      if (entry != 0) slots_[probe(entries, entries[entry - 1].first)] = entry;
  }

  std::vector<std::size_t> slots_;
  std::size_t count_ = 0;
};

// Builds the value, folding repeated keys in linear time, or stopping at the
// first one when they are refused. The top-level object keeps every entry as
// written.
class Builder : public nlohmann::json_sax<Value> {
 public:
  Builder(bool keep_top_entries, RepeatedKeys repeated)
      : keep_top_entries_(keep_top_entries), refuse_repeats_(repeated == RepeatedKeys::Refuse) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Value(n)); }
  bool number_float(number_float_t x, const string_t&) override { return put(Value(x)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  // JSON text has no binary values; the SAX interface requires the callback.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    frames_.emplace_back().is_object = true;
    return true;
  }
  bool key(string_t& k) override {
    // The key waits in its own frame until its value is complete, so keys of objects nested in
    // that value cannot overwrite it.
    frames_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() override {
    // The frame is taken off before put() runs, because put() stores into the last frame, which
    // must by then be the parent.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    --depth_;
    if (frames_.empty() && keep_top_entries_) {
      document_.is_object = true;
      document_.entries = std::move(frame.entries);
      done_ = true;
      return true;
    }
    Value object = Value::object();
    auto& map = object.get_ref<Value::object_t&>();
    map.reserve(frame.entries.size());
    // Keys are already distinct here, so they are appended without the search through earlier keys
    // that a checked insert into the ordered map would make for each one.
    for (auto& [k, v] : frame.entries) map.emplace_back(std::move(k), std::move(v));
    return put(std::move(object));
  }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    frames_.emplace_back().array = Value::array();
    return true;
  }
  bool end_array() override {
    Value array = std::move(frames_.back().array);
    frames_.pop_back();
    --depth_;
    return put(std::move(array));
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_position_ = position;
    error_text_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& repeated_key() const { return repeated_key_; }
  bool done() const { return done_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_text() const { return error_text_; }
  Document take() { return std::move(document_); }

 private:
  struct Frame {
    bool is_object = false;
    Entries entries;
    KeyIndex index;
    std::string pending_key;
    Value array;
  };

  // Returning false makes the parser stop at once. The depth falls again in end_object() and
  // end_array().
  bool enter() {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  // Stores a finished value where it belongs: in the document when no container is open, otherwise
  // in the innermost array or object. False stops the parse.
  bool put(Value v) {
    if (frames_.empty()) {
      document_.value = std::move(v);
      done_ = true;
      return true;
    }
    Frame& frame = frames_.back();
    if (!frame.is_object) {
      frame.array.get_ref<Value::array_t&>().push_back(std::move(v));
    } else if (frames_.size() == 1 && keep_top_entries_ && !refuse_repeats_) {
      // Skips the index, so repeats stay as separate entries until Document::into_value() folds
      // them.
      frame.entries.emplace_back(std::move(frame.pending_key), std::move(v));
    } else if (auto at = frame.index.find_or_add(frame.entries, frame.pending_key)) {
      if (refuse_repeats_) {
        repeated_key_ = std::move(frame.pending_key);
        return false;
      }
      // Only the value is replaced, so the key keeps its first place: {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}.
      frame.entries[*at].second = std::move(v);
    } else {
      frame.entries.emplace_back(std::move(frame.pending_key), std::move(v));
    }
    return true;
  }

  const bool keep_top_entries_;
  const bool refuse_repeats_;
  std::optional<std::string> repeated_key_;
  std::vector<Frame> frames_;
  Document document_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool done_ = false;
  std::size_t error_position_ = 0;
  std::string error_text_;
};

// nlohmann's text after "...: " (its own position prefix dropped).
std::string describe(const std::string& what) {
  const auto colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

}  // namespace

// Consumes the document. A top-level object is folded by the same rule as nested ones, with first
// position and last value; anything else is handed over as it is.
Value Document::into_value() && {
  if (!is_object) return std::move(value);
  Entries folded;
  folded.reserve(entries.size());
  KeyIndex index;
  for (auto& [k, v] : entries) {
    // The index is checked against `folded`, not `entries`, because keys are moved out of
    // `entries` as the loop goes.
    if (auto at = index.find_or_add(folded, k))
      folded[*at].second = std::move(v);
    else
      folded.emplace_back(std::move(k), std::move(v));
  }
  Value object = Value::object();
  auto& map = object.get_ref<Value::object_t&>();
  map.reserve(folded.size());
  for (auto& [k, v] : folded) map.emplace_back(std::move(k), std::move(v));
  return object;
}

[[nodiscard]] static std::expected<Document, ParseError> parse_with(std::string_view text,
                                                                    bool keep_top_entries,
                                                                    RepeatedKeys repeated) {
  // nlohmann skips a UTF-8 byte order mark by itself, so the refusal has to come before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(error_at(text, "expected value", 1));
  Builder builder(keep_top_entries, repeated);
  // The parser takes a NUL byte outside a string for the end of the text, so
  // what follows one would go unseen: the value would be taken with it.
  const std::size_t nul = first_nul_outside_strings(text);
  // The last two arguments make anything after the value an error and leave comments unaccepted.
  if (Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false)) {
    // Success with a NUL outside strings means the parser stopped at it. In "{}" followed by a
    // NUL, that byte is at offset 2 and is reported as column 3.
    if (nul == text.size()) return builder.take();
    return std::unexpected(error_at(text, "trailing characters", nul + 1));
  }
  // A repeated key and excess depth stop the parse from inside the builder, without a
  // parse_error() call. They are checked first because the error position and text are then still
  // unset.
  if (builder.repeated_key())
    return std::unexpected(ParseError{fmt::format("duplicate key `{}`", *builder.repeated_key())});
  if (builder.too_deep())
    return std::unexpected(
        error_at(text, "recursion limit exceeded", offset_of_excess_depth(text) + 1));
  // The value was complete, so what failed comes after it. For "{} {}" the value ends at offset 2,
  // the next byte that is not blank is at 3, and the message says column 4.
  if (builder.done()) {
    const std::size_t trailing = skip_blanks(text, scan::skip_value(text, skip_blanks(text, 0)));
    return std::unexpected(error_at(text, "trailing characters", trailing + 1));
  }
  if (skip_blanks(text, 0) == text.size())
    return std::unexpected(error_at(text, "EOF while parsing a value", text.size()));
  // Either sign tells that the input ran out. When a NUL is what ended it, as in "[1," then NUL
  // then "]", the NUL is named instead of the end of the text.
  const bool ended = builder.error_position() > text.size() ||
                     builder.error_text().find("end of input") != std::string::npos;
  if (ended && nul < text.size())
    return std::unexpected(error_at(text, "unexpected NUL byte", nul + 1));
  if (ended) return std::unexpected(error_at(text, "EOF while parsing a value", text.size()));
  return std::unexpected(error_at(text, describe(builder.error_text()), builder.error_position()));
}

std::expected<Document, ParseError> parse_document(std::string_view text, RepeatedKeys repeated) {
  return parse_with(text, true, repeated);
}

std::expected<Value, ParseError> parse(std::string_view text) {
  // Repeated top-level keys are folded while parsing: nobody needs them here.
  auto doc = parse_with(text, false, RepeatedKeys::Fold);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(*doc).into_value();
}

// Does not look for `key`, so the caller must know it is new. A value that is not an object is
// replaced by an empty one first, which drops what it held.
void append_new_key(Value& object, std::string key, Value value) {
  if (!object.is_object()) object = Value::object();
  object.get_ref<Value::object_t&>().emplace_back(std::move(key), std::move(value));
}

}  // namespace mox::record::json
