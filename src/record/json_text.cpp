/*
 * Cuts JSON text into members or elements without rewriting them, so 1e300 or -0 stays as it was
 * typed, and lays such text out with indentation. The results are views into the caller's text,
 * which must outlive them. The scanning checks no grammar and relies on text that has already been
 * parsed successfully.
 */
#include "mox/record/json_text.hpp"

#include "json_scan.hpp"
#include "mox/record/json.hpp"

namespace mox::record::json {

using scan::skip_blanks;

std::vector<std::pair<std::string, std::string_view>> member_texts(std::string_view text) {
  std::vector<std::pair<std::string, std::string_view>> members;
  std::size_t pos = skip_blanks(text, 0);
  if (pos >= text.size() || text[pos] != '{') return members;
  pos = skip_blanks(text, pos + 1);
  while (pos < text.size() && text[pos] == '"') {
    const std::size_t key_end = scan::skip_string(text, pos);
    auto key = parse(text.substr(pos, key_end - pos));
    pos = skip_blanks(text, skip_blanks(text, key_end) + 1);  // past the colon
    const std::size_t value_end = scan::skip_value(text, pos);
    if (key && key->is_string())
      members.emplace_back(key->get<std::string>(), text.substr(pos, value_end - pos));
    pos = skip_blanks(text, value_end);
    if (pos < text.size() && text[pos] == ',') pos = skip_blanks(text, pos + 1);
  }
  return members;
}

std::vector<std::string_view> element_texts(std::string_view text) {
  std::vector<std::string_view> elements;
  std::size_t pos = skip_blanks(text, 0);
  if (pos >= text.size() || text[pos] != '[') return elements;
  pos = skip_blanks(text, pos + 1);
  while (pos < text.size() && text[pos] != ']') {
    const std::size_t end = scan::skip_value(text, pos);
    elements.push_back(text.substr(pos, end - pos));
    pos = skip_blanks(text, end);
    if (pos < text.size() && text[pos] == ',') pos = skip_blanks(text, pos + 1);
  }
  return elements;
}

std::optional<std::string_view> field_text(std::string_view text, std::string_view name,
                                           std::size_t position) {
  // An object is searched by name, and `position` counts only for an array. Text of one form
  // yields an empty list from the other form's function, so the two lookups cannot mix.
  for (const auto& [key, value] : member_texts(text))
    if (key == name) return value;
  const auto elements = element_texts(text);
  if (position < elements.size()) return elements[position];
  return std::nullopt;
}

// `depth` is the level of the line the text will be placed on. The first line gets no indent: with
// depth 1, members start at 4 spaces and the closing bracket at 2.
std::string indent_text(std::string_view value_text, int depth) {
  std::string out;
  out.reserve(value_text.size());
  int level = depth;
  const auto new_line = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * level), ' ');
  };
  for (std::size_t pos = 0; pos < value_text.size();) {
    const char c = value_text[pos];
    if (scan::is_blank(c)) {
      ++pos;
    } else if (c == '"') {
      const std::size_t end = scan::skip_string(value_text, pos);
      out.append(value_text.substr(pos, end - pos));
      pos = end;
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      // Looks past blanks for the closing bracket, so that an empty container is written as {} or
      // [] on one line, even from "{ }".
      const std::size_t next = skip_blanks(value_text, pos + 1);
      out += c;
      if (next < value_text.size() && value_text[next] == close) {
        out += close;
        pos = next + 1;
      } else {
        ++level;
        new_line();
        pos = next;
      }
    } else if (c == '}' || c == ']') {
      // The level falls before the line break, which puts the closing bracket under the line that
      // opened it.
      --level;
      new_line();
      out += c;
      ++pos;
    } else if (c == ',') {
      out += ',';
      new_line();
      ++pos;
    } else if (c == ':') {
      out += ": ";
      ++pos;
    } else {
      const std::size_t end = scan::skip_scalar(value_text, pos);
      out.append(value_text.substr(pos, end - pos));
      pos = end;
    }
  }
  return out;
}

}  // namespace mox::record::json
