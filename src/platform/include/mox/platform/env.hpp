#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one way the system reads its environment. `set` is for start-up only,
// before any thread runs; children get their environment from `snapshot`.
// What is read once (the home) is read at an executable's edge and passed in;
// tunables are read here anew at each use.
namespace mox::platform::env {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> get(std::string_view name);
void set(std::string_view name, std::string_view value);

// A tunable: the variable as a whole number (an optional '+', no blanks, no
// sign); none when it is unset or not such a number.
std::optional<std::uint64_t> get_u64(std::string_view name);
// The same in milliseconds; a number past the longest duration gives the longest.
std::optional<std::chrono::milliseconds> get_millis(std::string_view name);

void unset(std::string_view name);

// Every variable of this process, in the order the process holds them.
Pairs snapshot();

// `base` with each of `overrides` replacing the pair of the same name or appended.
Pairs with_overrides(Pairs base, const Pairs& overrides);

// NAME=VALUE texts, for exec.
std::vector<std::string> to_strings(const Pairs& pairs);

}  // namespace mox::platform::env
