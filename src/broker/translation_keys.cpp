/*
 * Turns a key name into the bytes typed for it, trying a table of names, then a control prefix,
 * then a single literal character. The first two work on a lower-cased copy and the last on the
 * trimmed original, so "CTRL+C" is recognized while "A" still types a capital.
 */
#include "translation_keys.hpp"

#include <array>
#include <string>

#include "mox/platform/text.hpp"

namespace mox::broker::translation {
namespace {

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

// Names must be in lower case here, because they are compared with the lowered text.
constexpr auto kNamedKeys = std::to_array<NamedKey>({
    {"enter", "\r"},       {"return", "\r"},      {"cr", "\r"},        {"newline", "\n"},
    {"lf", "\n"},          {"tab", "\t"},         {"esc", "\x1b"},     {"escape", "\x1b"},
    {"backspace", "\x7f"}, {"bs", "\x7f"},        {"space", " "},      {"up", "\x1b[A"},
    {"down", "\x1b[B"},    {"right", "\x1b[C"},   {"left", "\x1b[D"},  {"home", "\x1b[H"},
    {"end", "\x1b[F"},     {"pageup", "\x1b[5~"}, {"pgup", "\x1b[5~"}, {"pagedown", "\x1b[6~"},
    {"pgdn", "\x1b[6~"},   {"delete", "\x1b[3~"}, {"del", "\x1b[3~"},  {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
});

KeyBytes bytes_of(std::string_view text) { return KeyBytes(text.begin(), text.end()); }

std::optional<KeyBytes> control_key(std::string_view rest) {
  auto byte = ctrl_key_byte(rest);
  if (!byte) return std::nullopt;
  return KeyBytes{*byte};
}

}  // namespace

std::optional<KeyBytes> parse_key_name(std::string_view name) {
  const std::string_view trimmed = platform::text::trim(name);
  const std::string lowered = platform::text::to_lower_ascii(trimmed);
  for (const auto& key : kNamedKeys) {
    if (key.name == lowered) return bytes_of(key.bytes);
  }
  const std::string_view view = lowered;
  // A prefix settles the matter: "ctrl+1" gives none and is not tried as a literal.
  if (view.starts_with("ctrl+")) return control_key(view.substr(5));
  if (view.starts_with("c-")) return control_key(view.substr(2));
  // Counts characters, so "é" passes with its two bytes.
  if (platform::text::count_code_points(trimmed) == 1) return bytes_of(trimmed);
  return std::nullopt;
}

std::optional<std::uint8_t> ctrl_key_byte(std::string_view rest) {
  if (rest == "space") return 0x00;
  if (rest.size() != 1) return std::nullopt;
  const char c = rest.front();
  // Keeps the low five bits: 'c' is 0x63 and becomes 0x03. Capitals are not matched, so the caller
  // lowers them first.
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c & 0x1F);
  switch (c) {
    case '?':
      return 0x7F;
    case '@':
      return 0x00;
    case '[':
      return 0x1B;
    case '\\':
      return 0x1C;
    case ']':
      return 0x1D;
    case '^':
      return 0x1E;
    case '_':
      return 0x1F;
    default:
      return std::nullopt;
  }
}

}  // namespace mox::broker::translation
