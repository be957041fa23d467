#pragma once

#include <chrono>
#include <optional>

#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"

namespace mox::daemon {

// How long a stop waits for the sessions once it has killed their processes:
// they end at once, unless a process that left a child's tree holds its
// terminal open.
inline constexpr std::chrono::seconds kStopWait{5};

// The daemon of `home` in the foreground: the broker on the broker pipe,
// "pong" for every "ping" on the seed pipe, and the drive and tunnel pipes
// taking one notice per connection. SIGTERM and SIGINT, which the caller has
// blocked (platform::stop_signals::block) before it started any thread, stop
// it: the sessions end as "kill" ends them, the pipes and their locks are
// removed, and it returns success. Returns an error when the daemon cannot
// start, having left the folders as it found them, or when the broker's
// accept loop fails.
[[nodiscard]] platform::IoResult<> run_daemon(const store::Home& home);

// Whether the arguments are the daemon command the launcher starts: "daemon",
// "run", "--detached" after the program.
bool is_daemon_command(int argc, char** argv);

// For the entry of an executable that is also the daemon: with the daemon
// command, the daemon of the home the environment names, with the exit code
// 0 once a stop signal ended it, or 1 once it said on stderr why it could not
// go on; none otherwise.
std::optional<int> run_if_daemon_command(int argc, char** argv);

}  // namespace mox::daemon
