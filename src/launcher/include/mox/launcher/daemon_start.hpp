#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "mox/launcher/launch_system.hpp"
#include "mox/launcher/pipe_clients.hpp"
#include "mox/launcher/service.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/store/home.hpp"

// Making sure a daemon serves a home's pipes: probe its seed pipe, start one
// when none answers, and wait for it to answer.
namespace mox::launcher::daemon {

// The start window is the caller's time, the probes' as well as the pauses':
// a daemon that takes connections and never answers must not hold the caller
// for a probe bound per pause.
inline constexpr std::chrono::milliseconds kStartWindow{5000};
inline constexpr std::chrono::milliseconds kStartPause{25};

// Whether a daemon answers within `bound`.
using Prober = std::function<bool(std::chrono::milliseconds bound)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Whether the seed pipe of `home` in `dir` answers "pong" within `bound`; any
// failure is a no.
bool daemon_alive(const store::Home& home, const platform::local_socket::SocketDir& dir,
                  std::chrono::milliseconds bound = seedmap::kProbeBound);

// Probes at once and after each pause of kStartPause while the window lasts,
// each probe bound by the time left of it and by seedmap::kProbeBound; no
// probe follows the last pause, so the wait ends within the window and one
// pause. Timed out "daemon did not come up within the start window" when none
// answered.
platform::IoResult<> wait_start_window(const Prober& alive, const Sleeper& sleep, const Clock& now);

// The executable's own daemon command ("daemon", "run", "--detached"), for
// `home`: as the desktop user when the caller is elevated and has one, else
// through the launch ladder. A failed start as the desktop user is
// "DEELEVATE_FAIL: ..." and nothing else is tried.
platform::IoResult<> launch_daemon_detached(LaunchSystem& system, const store::Home& home);

// The steps of ensure_daemon, each replaceable.
struct StartSteps {
  Prober alive;
  // Whether the daemon to start could bind its pipes where they are looked for.
  std::function<platform::IoResult<>()> pipe_dir_usable;
  Sleeper sleep;
  Clock now;
  std::function<std::unique_ptr<service::ServiceControl>()> service;
  std::function<platform::IoResult<>()> launch;
  platform::diagnostic::Sink diagnostic;
};

// Those of the system, for `home`: the probes look where the daemon that this
// caller starts serves its pipes, the desktop user's folder when the caller is
// elevated.
StartSteps system_steps(const store::Home& home);

// Success at once when a daemon answers; otherwise, once the folder of its
// pipes is found usable (else that error, at once: a daemon started without
// one ends before it answers), a start through the service when it is
// controllable (falling back to a launch of our own when its start fails), or
// a launch of our own, then the start window.
platform::IoResult<> ensure_daemon(const StartSteps& steps);
platform::IoResult<> ensure_daemon(const store::Home& home);

}  // namespace mox::launcher::daemon
