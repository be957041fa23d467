#pragma once

#include <functional>
#include <string_view>

namespace mox::platform {

// Starts `body` on a new detached thread named `name` (at most 15 bytes are
// kept). A thread that cannot be started is a broken invariant.
void spawn_detached(std::string_view name, std::move_only_function<void()> body);

}  // namespace mox::platform
