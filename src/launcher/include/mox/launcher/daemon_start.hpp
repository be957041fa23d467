#pragma once

#include <chrono>

#include "mox/launcher/pipe_clients.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/store/home.hpp"

// Making sure a daemon serves a home's pipes: probe its seed pipe, start one
// when none answers, and wait for it to answer.
namespace mox::launcher::daemon {

// Whether the seed pipe of `home` in `dir` answers "pong" within `bound`; any
// failure is a no.
bool daemon_alive(const store::Home& home, const platform::local_socket::SocketDir& dir,
                  std::chrono::milliseconds bound = seedmap::kProbeBound);

// Success at once when a daemon answers; otherwise, once the folder of its
// pipes is found usable (else that error, at once: a daemon started without
// one ends before it answers), a start through the service when it is
// controllable (falling back to a launch of our own when its start fails), or
// a launch of our own, then the start window.
[[nodiscard]] platform::IoResult<> ensure_daemon(const store::Home& home);

}  // namespace mox::launcher::daemon
