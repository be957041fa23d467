#pragma once

#include <optional>

#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"

namespace mox::daemon {

// The daemon of `home` in the foreground: the broker on the broker pipe,
// "pong" for every "ping" on the seed pipe, and the drive and tunnel pipes
// taking one notice per connection. Returns only when a pipe cannot be bound
// or the broker's accept loop fails.
platform::IoError run_daemon(const store::Home& home);

// Whether the arguments are the daemon command the launcher starts: "daemon",
// "run", "--detached" after the program.
bool is_daemon_command(int argc, char** argv);

// For the entry of an executable that is also the daemon: with the daemon
// command, the daemon of the home the environment names, which returns only on
// failure, having said why on stderr, with the exit code 1; none otherwise.
std::optional<int> run_if_daemon_command(int argc, char** argv);

}  // namespace mox::daemon
