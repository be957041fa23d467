#pragma once

#include <string_view>

namespace mox::platform {

// A broken invariant: one line on stderr, then the process aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace mox::platform
