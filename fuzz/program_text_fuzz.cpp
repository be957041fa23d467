// The program search's readers of the environment's lists: PATHEXT entries
// are trimmed, dotted and never empty, and joined again read the same; a PATH
// splits into non-empty entries that, written back as a list, split the same.
// The first byte picks the reader; the rest is the variable's text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/term/winprog.hpp"

namespace {

using namespace mox;
namespace winprog = term::winprog;

std::string joined(const std::vector<std::string>& entries, std::string_view before,
                   std::string_view after, char separator) {
  std::string text;
  for (const auto& entry : entries) {
    if (!text.empty()) text += separator;
    text += before;
    text += entry;
    text += after;
  }
  return text;
}

void read_pathext(std::string_view raw) {
  const auto entries = winprog::parse_pathext(raw);
  if (!platform::text::is_valid_utf8(raw)) {
    fuzz::check(entries == winprog::parse_pathext(std::nullopt), "a text not UTF-8 is unset");
    return;
  }
  for (const auto& entry : entries) {
    fuzz::check(entry.starts_with('.'), "an entry starts with a dot");
    fuzz::check(platform::text::trim(entry) == entry, "an entry is trimmed");
    fuzz::check(entry.find(';') == std::string::npos, "an entry holds no separator");
  }
  fuzz::check(winprog::parse_pathext(joined(entries, "", "", ';')) == entries,
              "the entries joined read the same");
}

void read_path(std::string_view text, bool windows) {
  const auto accept_all = [](const std::string&) { return true; };
  const auto rules =
      windows ? winprog::windows_rules(accept_all) : winprog::posix_rules(accept_all);
  const auto entries = winprog::split_path_list(text, rules);
  for (const auto& entry : entries) {
    fuzz::check(!entry.empty(), "no entry is empty");
    if (windows)
      fuzz::check(entry.find('"') == std::string::npos, "quotes are removed");
    else
      fuzz::check(entry.find(':') == std::string::npos, "an entry holds no separator");
  }
  const std::string quote = windows ? "\"" : "";
  fuzz::check(winprog::split_path_list(joined(entries, quote, quote, rules.list_separator),
                                       rules) == entries,
              "the entries written as a list split the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      return read_pathext(text), 0;
    case 1:
      return read_path(text, false), 0;
    default:
      return read_path(text, true), 0;
  }
}
