#pragma once

#include <cstdint>

#include "mox/launcher/launch_system.hpp"

// The launch ladder's detached start, the rung that leaves the caller's
// session, which also starts programs other than the daemon.
namespace mox::launcher::daemon {

// A detached start out of the caller's session; where that is denied, a notice
// and a detached start inside it.
[[nodiscard]] platform::IoResult<std::uint32_t> spawn_detached_breakaway(
    LaunchSystem& system, const platform::process::Command& command);

}  // namespace mox::launcher::daemon
