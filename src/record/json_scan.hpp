#pragma once

#include <cstddef>
#include <string_view>

// Steps over the tokens of a JSON text that the reader has already accepted,
// for the few places that need positions or the tokens as written.
namespace mox::record::json::scan {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos;
}

// From an opening quotation mark to just after the closing one.
inline std::size_t skip_string(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\')
      ++pos;
    else if (text[pos] == '"')
      return pos + 1;
  }
  return pos;
}

inline bool ends_scalar(char c) {
  return is_blank(c) || c == ',' || c == ']' || c == '}' || c == ':';
}

// From the first byte of a number or a literal to just after its last.
inline std::size_t skip_scalar(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !ends_scalar(text[pos])) ++pos;
  return pos;
}

// From the first byte of a value to just after its last.
inline std::size_t skip_value(std::string_view text, std::size_t pos) {
  int depth = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = skip_string(text, pos);
    } else if (c == '{' || c == '[') {
      ++depth, ++pos;
    } else if (c == '}' || c == ']') {
      --depth, ++pos;
    } else if (is_blank(c) || c == ',' || c == ':') {
      ++pos;
    } else {
      pos = skip_scalar(text, pos);
    }
    if (depth == 0) return pos;
  }
  return pos;
}

}  // namespace mox::record::json::scan
