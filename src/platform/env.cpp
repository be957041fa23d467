/*
 * Reads and changes the process environment, and builds environment lists for children. Numeric
 * lookups go through the plain text lookup, so an unset variable gives none at each level. The
 * list helpers work on copied pairs and leave the process environment alone.
 */
#include "mox/platform/env.hpp"

#include <cstdlib>

#include "mox/platform/text.hpp"

extern char** environ;

namespace mox::platform::env {

std::optional<std::string> get(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint64_t> get_u64(std::string_view name) {
  const auto value = get(name);
  if (!value) return std::nullopt;
  return text::parse_u64(*value);
}

std::optional<std::chrono::milliseconds> get_millis(std::string_view name) {
  const auto value = get_u64(name);
  if (!value) return std::nullopt;
  // Compared as unsigned before the cast, so a huge number gives the longest duration and never
  // turns negative.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  if (*value >= kLongest) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*value));
}

void set(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

Pairs snapshot() {
  Pairs pairs;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    // An entry with no '=' or with an empty name is skipped. Only the first '=' splits: "A=b=c"
    // gives "A" and "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    pairs.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return pairs;
}

Pairs with_overrides(Pairs base, const Pairs& overrides) {
  for (const auto& [name, value] : overrides) {
    bool replaced = false;
    // No early exit: if `base` holds a name twice, both pairs get the new value. A name repeated
    // in `overrides` ends with its last value.
    for (auto& pair : base) {
      if (pair.first == name) {
        pair.second = value;
        replaced = true;
      }
    }
    if (!replaced) base.emplace_back(name, value);
  }
  return base;
}

std::vector<std::string> to_strings(const Pairs& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) out.push_back(name + "=" + value);
  return out;
}

}  // namespace mox::platform::env
