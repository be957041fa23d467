#pragma once

#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"

namespace mox::daemon {

// The daemon of `home` in the foreground: the broker on the broker pipe,
// "pong" for every "ping" on the seed pipe, and the drive and tunnel pipes
// taking one notice per connection. Returns only when a pipe cannot be bound
// or the broker's accept loop fails.
platform::IoError run_daemon(const store::Home& home);

}  // namespace mox::daemon
