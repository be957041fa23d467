#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "mox/record/toml.hpp"
#include "toml_depth.hpp"

namespace mox::record {
namespace {

TextPosition position_of(const ::toml::source_region& region) {
  return {region.begin.line, region.begin.column};
}

TomlDate date_of(const ::toml::date& d) { return {d.year, d.month, d.day}; }

TomlTime time_of(const ::toml::time& t) { return {t.hour, t.minute, t.second, t.nanosecond}; }

TomlValue convert(const ::toml::node& node);

TomlTable convert_table(const ::toml::table& table) {
  TomlTable out;
  out.reserve(table.size());
  for (auto&& [key, value] : table)
    out.insert_or_assign(std::string(key.str()), convert(value), position_of(key.source()));
  return out;
}

TomlValue convert_scalar(const ::toml::node& node) {
  switch (node.type()) {
    case ::toml::node_type::string:
      return TomlValue(std::string(node.as_string()->get()));
    case ::toml::node_type::integer:
      return TomlValue(node.as_integer()->get());
    case ::toml::node_type::floating_point:
      return TomlValue(node.as_floating_point()->get());
    case ::toml::node_type::boolean:
      return TomlValue(node.as_boolean()->get());
    case ::toml::node_type::date:
      return TomlValue(TomlDateTime{date_of(node.as_date()->get()), std::nullopt, std::nullopt});
    case ::toml::node_type::time:
      return TomlValue(TomlDateTime{std::nullopt, time_of(node.as_time()->get()), std::nullopt});
    case ::toml::node_type::date_time: {
      const ::toml::date_time& dt = node.as_date_time()->get();
      std::optional<int> offset;
      if (dt.offset) offset = dt.offset->minutes;
      return TomlValue(TomlDateTime{date_of(dt.date), time_of(dt.time), offset});
    }
    default:
      return TomlValue(TomlTable{});
  }
}

TomlValue convert_unplaced(const ::toml::node& node) {
  if (const auto* table = node.as_table()) return TomlValue(convert_table(*table));
  if (const auto* array = node.as_array()) {
    TomlArray elements;
    elements.reserve(array->size());
    for (const auto& element : *array) elements.push_back(convert(element));
    return TomlValue(std::move(elements));
  }
  return convert_scalar(node);
}

TomlValue convert(const ::toml::node& node) {
  TomlValue out = convert_unplaced(node);
  out.set_position(position_of(node.source()));
  return out;
}

// Not a continuation byte of UTF-8.
bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The line and column (in characters, as the parser counts them) of a byte.
TextPosition position_at(std::string_view text, std::size_t offset) {
  TextPosition at{1, 1};
  for (const char c : text.substr(0, offset)) {
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if (starts_char(c)) {
      ++at.column;
    }
  }
  return at;
}

// The text of line `line` (from 1), without its line break.
std::string_view line_text(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  return rest;
}

// The byte at which the character `count` characters after the one at `from` starts.
std::size_t after_chars(std::string_view text, std::size_t from, std::size_t count) {
  for (; from < text.size(); ++from)
    if (starts_char(text[from]) && count-- == 0) break;
  return from;
}

// How many characters of a line are quoted on each side of the place: a line
// can be as long as the document.
constexpr std::size_t kQuotedEachSide = 100;
constexpr std::string_view kCut = "\u2026";

// The part of `line` around the character before which `before` others
// stand, each cut marked; and how many characters stand before it there.
std::pair<std::string, std::size_t> quote_around(std::string_view line, std::size_t before) {
  const std::size_t skipped = before > kQuotedEachSide ? before - kQuotedEachSide : 0;
  const std::size_t start = after_chars(line, 0, skipped);
  const std::size_t end = after_chars(line, start, before - skipped + kQuotedEachSide);
  std::string quoted;
  if (skipped > 0) quoted += kCut;
  quoted += line.substr(start, end - start);
  if (end < line.size()) quoted += kCut;
  return {std::move(quoted), before - skipped + (skipped > 0 ? 1 : 0)};
}

// "TOML parse error at line L, column C", then the line around the place with
// a marker under it, then the message.
std::string placed(std::string_view message, TextPosition at, std::string_view text) {
  const std::string number = fmt::format("{}", at.line);
  const std::string gutter(number.size(), ' ');
  const auto [quoted, indent] =
      quote_around(line_text(text, at.line), at.column > 0 ? at.column - 1 : 0);
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", at.line,
                     at.column, gutter, number, quoted, gutter, std::string(indent, ' '), message);
}

}  // namespace

std::expected<TomlValue, TomlError> parse_toml(std::string_view text) {
  if (const auto deep = toml_depth::first_too_deep(text)) {
    const std::string message =
        fmt::format("exceeded maximum nesting depth of {}", toml_depth::kMaxDepth);
    return std::unexpected(TomlError{placed(message, position_at(text, *deep), text)});
  }
  try {
    TomlValue root(convert_table(::toml::parse(text)));
    root.set_position({1, 1});
    return root;
  } catch (const ::toml::parse_error& e) {
    return std::unexpected(TomlError{placed(e.description(), position_of(e.source()), text)});
  }
}

TomlError document_error(const Error& error, std::string_view text) {
  if (!error.at) return TomlError{error.message};
  return TomlError{placed(error.message, *error.at, text)};
}

TomlError tree_error(const Error& error) {
  if (error.keys.empty()) return TomlError{error.message};
  return TomlError{fmt::format("{}\nin `{}`", error.message, fmt::join(error.keys, "."))};
}

}  // namespace mox::record
