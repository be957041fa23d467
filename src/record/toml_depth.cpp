#include "toml_depth.hpp"

#include <algorithm>

namespace mox::record::toml_depth {
namespace {

bool is_key_char(char c) {
  // A superset of TOML's bare keys: a key the parser refuses is its error to
  // report, and reading on past it cannot hide a level from us.
  constexpr std::string_view kNotKey(" \t\r\n.=[]{},#\"'");
  return kNotKey.find(c) == std::string_view::npos;
}

// One pass over the text. Each nested array or inline table is one call
// deeper, and each is at least one level deeper than its holder, so the
// calls never go much beyond kMaxDepth.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  std::optional<std::size_t> document() {
    std::size_t table = 0;
    while (!done()) {
      skip_space();
      if (done()) break;
      const std::size_t start = pos_;
      if (peek() == '[') {
        const bool array_of_tables = peek(1) == '[';
        pos_ += array_of_tables ? 2 : 1;
        table = key(0);
        if (array_of_tables && !done()) table = level(table + 1, start);
        continue;
      }
      const std::size_t depth = key(table);
      skip_blanks();
      if (depth > table && peek() == '=') {
        ++pos_;
        skip_blanks();
        value(depth);
      } else if (pos_ == start) {
        ++pos_;
      }
    }
    return too_deep_;
  }

 private:
  bool done() const { return too_deep_ || pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  // `depth`, noting `at` as the place when it is too deep.
  std::size_t level(std::size_t depth, std::size_t at) {
    if (depth > kMaxDepth && !too_deep_) too_deep_ = at;
    return depth;
  }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  // Blanks, comments and line breaks.
  void skip_space() {
    for (;;) {
      skip_blanks();
      if (peek() == '#')
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      if (peek() != '\n' && peek() != '\r') return;
      ++pos_;
    }
  }

  // A key of one or more parts joined by dots, each one level below `base`
  // and the one before; gives the depth of the last, `base` for no key.
  std::size_t key(std::size_t base) {
    std::size_t depth = base;
    while (!done()) {
      skip_blanks();
      const std::size_t start = pos_;
      if (peek() == '"' || peek() == '\'')
        string();
      else
        while (pos_ < text_.size() && is_key_char(text_[pos_])) ++pos_;
      if (pos_ == start) break;
      depth = level(depth + 1, start);
      skip_blanks();
      if (peek() != '.') break;
      ++pos_;
    }
    return depth;
  }

  // The value of a key or an array element at `depth`.
  void value(std::size_t depth) {
    if (done()) return;
    switch (peek()) {
      case '{':
        return inline_table(depth);
      case '[':
        return array(depth);
      case '"':
      case '\'':
        return string();
      default:
        // Numbers, dates (which may hold a blank), booleans: up to what ends a value.
        while (pos_ < text_.size() &&
               std::string_view(",]}#\r\n").find(text_[pos_]) == std::string_view::npos)
          ++pos_;
    }
  }

  void inline_table(std::size_t depth) {
    ++pos_;
    while (!done()) {
      skip_space();
      if (done()) return;
      if (peek() == '}') {
        ++pos_;
        return;
      }
      const std::size_t start = pos_;
      const std::size_t entry = key(depth);
      skip_blanks();
      if (entry > depth && peek() == '=') {
        ++pos_;
        skip_blanks();
        value(entry);
      } else if (pos_ == start) {
        ++pos_;  // a comma, or what is no key
      }
    }
  }

  void array(std::size_t depth) {
    ++pos_;
    while (!done()) {
      skip_space();
      if (done()) return;
      if (peek() == ']') {
        ++pos_;
        return;
      }
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      const std::size_t start = pos_;
      value(level(depth + 1, start));
      if (pos_ == start) ++pos_;
    }
  }

  // A basic or literal string, on one line or on several.
  void string() {
    const char quote = peek();
    const bool multi_line = peek(1) == quote && peek(2) == quote;
    pos_ += multi_line ? 3 : 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\' && quote == '"') {
        pos_ += 2;
      } else if (c == quote) {
        std::size_t run = 1;
        while (peek(run) == quote) ++run;
        if (!multi_line) {
          ++pos_;
          return;
        }
        // Up to two quotes before the closing three belong to the text.
        pos_ += std::min<std::size_t>(run, 5);
        if (run >= 3) return;
      } else if (c == '\n' && !multi_line) {
        return;  // unclosed: the parser says so
      } else {
        ++pos_;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<std::size_t> too_deep_;
};

}  // namespace

std::optional<std::size_t> first_too_deep(std::string_view text) { return Scan(text).document(); }

}  // namespace mox::record::toml_depth
