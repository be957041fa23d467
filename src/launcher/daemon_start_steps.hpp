#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "mox/launcher/daemon_start.hpp"
#include "mox/launcher/launch_system.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"
#include "service.hpp"

// The steps of ensure_daemon, each replaceable, and the start window they
// wait in.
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

// Probes at once and after each pause of kStartPause while the window lasts,
// each probe bound by the time left of it and by seedmap::kProbeBound; no
// probe follows the last pause, so the wait ends within the window and one
// pause. Timed out "daemon did not come up within the start window" when none
// answered.
[[nodiscard]] platform::IoResult<> wait_start_window(const Prober& alive, const Sleeper& sleep,
                                                     const Clock& now);

// The executable's own daemon command ("daemon", "run", "--detached"), for
// `home`: as the desktop user when the caller is elevated and has one, else
// through the launch ladder. A failed start as the desktop user is
// "DEELEVATE_FAIL: ..." and nothing else is tried.
[[nodiscard]] platform::IoResult<> launch_daemon_detached(LaunchSystem& system,
                                                          const store::Home& home);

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

// ensure_daemon(home) with these steps in place of the system's.
[[nodiscard]] platform::IoResult<> ensure_daemon(const StartSteps& steps);

}  // namespace mox::launcher::daemon
