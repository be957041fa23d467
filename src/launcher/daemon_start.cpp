/*
 * Makes sure a daemon answers for a home and starts one when none does. ensure_daemon probes once,
 * checks the pipe folder, starts the daemon through the service or by launching this executable,
 * then polls until the start window closes. It reaches the system only through StartSteps, so the
 * order of the steps is the same with the real ones and with replacements.
 */
#include "mox/launcher/daemon_start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "daemon_start_steps.hpp"
#include "deelevate.hpp"
#include "ladder_rungs.hpp"
#include "mox/launcher/pipe_clients.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/wire/ipcname.hpp"

namespace mox::launcher::daemon {

using platform::IoResult;
using platform::env::Pairs;
using platform::process::Command;

namespace {

using platform::IoErrorKind;

[[nodiscard]] IoResult<> through_service(service::ServiceControl& service,
                                         const StartSteps& steps) {
  // Success means only that the service accepted the start; ensure_daemon still waits for an
  // answer. A refusal is reported and not returned, and the manual launch then decides the result.
  auto started = service.start();
  if (started) return {};
  steps.diagnostic("DAEMON_SERVICE_START_FALLBACK: ",
                   fmt::format("{} — starting a manual daemon", started.error().message));
  return steps.launch();
}

}  // namespace

bool daemon_alive(const store::Home& home, const platform::local_socket::SocketDir& dir,
                  std::chrono::milliseconds bound) {
  return seedmap::probe(wire::ipcname::seed_pipe_name(home.root().native()), bound, dir)
      .has_value();
}

IoResult<> wait_start_window(const Prober& alive, const Sleeper& sleep, const Clock& now) {
  // Fixed once, so time spent inside probes uses up the window just as pauses do.
  const auto end = now() + kStartWindow;
  // A pause begun 4990 ms into the 5000 ms window ends at about 5015 ms; the time left is then
  // negative and the loop ends without another probe.
  for (auto left = end - now(); left > left.zero(); left = end - now()) {
    // Rounded up: a bound of zero would be no bound at all.
    if (alive(std::min(std::chrono::ceil<std::chrono::milliseconds>(left), seedmap::kProbeBound)))
      return {};
    sleep(kStartPause);
  }
  return platform::io_fail(IoErrorKind::TimedOut, "daemon did not come up within the start window");
}

IoResult<> launch_daemon_detached(LaunchSystem& system, const store::Home& home) {
  auto program = system.current_exe();
  if (!program) return std::unexpected(std::move(program.error()));
  // Used twice: merged into the command's environment for the ladder, and passed on separately
  // because the start as the desktop user replaces that environment.
  const Pairs overrides = deelevate::env_overrides(home);
  Command command;
  command.program = std::move(*program);
  command.args = {"daemon", "run", "--detached"};
  command.env = platform::env::with_overrides(platform::env::snapshot(), overrides);

  auto deelevated = deelevate::spawn_deelevated(system, command, overrides);
  if (!deelevated)
    return platform::io_fail(
        IoErrorKind::Other,
        fmt::format("DEELEVATE_FAIL: {} — refusing to start an ELEVATED daemon (it would deny "
                    "unelevated clients); run mox from an unelevated shell",
                    deelevated.error().message));
  // A pid means the daemon was started as the desktop user. An empty value falls through to the
  // ladder, either because the caller is not elevated or because there is no user to drop to; only
  // the second case gets the notice.
  if (*deelevated) return {};
  if (system.is_elevated())
    system.diagnostic("ELEVATED_DAEMON: ",
                      "no unelevated identity to drop to — daemon inherits the elevated token");
  auto launched = launch_with_ladder(system, command);
  if (!launched) return std::unexpected(std::move(launched.error()));
  return {};
}

StartSteps system_steps(const store::Home& home) {
  // Worked out once and copied into both the probe and the folder check, so they look at the same
  // place. The lambdas outlive this call, which is why they hold copies of home too.
  const auto dir = deelevate::daemon_pipe_dir(*system_launch(home));
  return StartSteps{
      .alive = [home,
                dir](std::chrono::milliseconds bound) { return daemon_alive(home, dir, bound); },
      .pipe_dir_usable = [dir] { return platform::local_socket::check_usable_dir(dir); },
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      .now = std::chrono::steady_clock::now,
      .service = service::platform_service,
      .launch = [home] { return launch_daemon_detached(*system_launch(home), home); },
      .diagnostic = platform::diagnostic::print,
  };
}

IoResult<> ensure_daemon(const StartSteps& steps) {
  if (steps.alive(seedmap::kProbeBound)) return {};
  // Checked before any start: a daemon that could not bind its pipes would cost the caller the
  // whole window and end in a bare timeout.
  if (auto usable = steps.pipe_dir_usable(); !usable) return usable;
  auto service = steps.service();
  IoResult<> started =
      service::start_plan(service->is_controllable()) == service::StartPlan::ThroughService
          ? through_service(*service, steps)
          : steps.launch();
  // A failed start is returned at once, with its own error, instead of waiting for a daemon that
  // is not coming.
  if (!started) return started;
  return wait_start_window(steps.alive, steps.sleep, steps.now);
}

IoResult<> ensure_daemon(const store::Home& home) { return ensure_daemon(system_steps(home)); }

}  // namespace mox::launcher::daemon
