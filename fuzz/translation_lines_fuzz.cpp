// The broker's readers of what a translation binary prints: a key command
// read is read the same from its own plain form and with an unrelated key
// added; a key name types at least one byte, blanks around it change nothing,
// case changes nothing but a literal character, and a literal character types
// itself. The first byte picks the reader; the rest is the line.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "mox/platform/text.hpp"
#include "mox/record/json.hpp"
#include "translation_keys.hpp"
#include "translation_lines.hpp"

namespace {

using namespace mox;
namespace translation = broker::translation;
namespace json = record::json;

json::Value plain_form(const translation::KeyCmd& command) {
  json::Value object = json::Value::object();
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, translation::Key>)
          json::append_new_key(object, "key", c.key);
        else if constexpr (std::is_same_v<C, translation::Text>)
          json::append_new_key(object, "text", c.text);
        else if constexpr (std::is_same_v<C, translation::Delay>)
          json::append_new_key(object, "delay_ms", c.delay_ms);
        else
          json::append_new_key(object, "commit", true);
      },
      command);
  return object;
}

bool same(const translation::KeyCmd& a, const translation::KeyCmd& b) {
  return json::dump_compact(plain_form(a)) == json::dump_compact(plain_form(b));
}

void read_line(std::string_view line) {
  const auto command = translation::read_key_cmd(line);
  if (!command) {
    fuzz::check(!command.error().empty(), "a refusal has a message");
    return;
  }
  const auto again = translation::read_key_cmd(json::dump_compact(plain_form(*command)));
  fuzz::check(again && same(*again, *command), "a command reads the same from its plain form");
  const auto open = line.find('{');
  fuzz::check(open != std::string_view::npos, "a command is an object");
  std::string extended(line);
  extended.insert(open + 1, "\"unrelated\":[0],");
  const auto extra = translation::read_key_cmd(extended);
  fuzz::check(extra && same(*extra, *command), "an unrelated key changes nothing");
}

void read_key_name(std::string_view name) {
  const auto bytes = translation::parse_key_name(name);
  const std::string padded = " \t" + std::string(name) + "\r\n";
  fuzz::check(translation::parse_key_name(padded) == bytes, "blanks around a name change nothing");
  if (!bytes) return;
  fuzz::check(!bytes->empty(), "a key types at least one byte");
  const std::string_view trimmed = platform::text::trim(name);
  if (platform::text::count_code_points(trimmed) == 1) {
    fuzz::check(translation::KeyBytes(trimmed.begin(), trimmed.end()) == *bytes,
                "a literal character types itself");
    return;
  }
  std::string upper(trimmed);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  fuzz::check(translation::parse_key_name(upper) == bytes, "case changes no named key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto text = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    read_line(text);
  else
    read_key_name(text);
  return 0;
}
