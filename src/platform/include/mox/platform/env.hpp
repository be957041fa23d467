#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one way the system reads its environment. `set` is for start-up only,
// before any thread runs; children get their environment from `snapshot`.
namespace mox::platform::env {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> get(std::string_view name);
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

// Every variable of this process, in the order the process holds them.
Pairs snapshot();

// `base` with each of `overrides` replacing the pair of the same name or appended.
Pairs with_overrides(Pairs base, const Pairs& overrides);

// NAME=VALUE texts, for exec.
std::vector<std::string> to_strings(const Pairs& pairs);

}  // namespace mox::platform::env
