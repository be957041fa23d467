#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mox/launcher/ladder.hpp"
#include "mox/launcher/launch_system.hpp"

// The ladder of launch methods that starts the daemon when it is not started
// under the desktop user's identity: WMI and a one-shot scheduled task have a
// service start it, outside the caller's process tree; then a detached start
// that leaves the caller's session; last a detached start inside it.
namespace mox::launcher::daemon {

enum class LaunchRung { Wmi, Schtasks, Breakaway, InJob };

// Exactly four slots; a forced ladder holds its rung in all of them.
using Ladder = std::array<LaunchRung, 4>;

struct Launched {
  LaunchRung rung;
  std::uint32_t pid;
};

// "WMI", "SCHTASKS", "BREAKAWAY", "IN_JOB": the name in notices and the marker file.
std::string_view rung_name(LaunchRung rung);

// The rung that exactly "wmi", "schtasks", "breakaway" or "injob" forces.
std::optional<LaunchRung> forced_rung(std::string_view value);

Ladder default_ladder();

// Four copies of the forced rung, else the default ladder.
Ladder ladder_for(const std::optional<std::string>& force_value);

// Each slot in order until one starts the command; when all fail, the last
// error, and nothing is printed.
[[nodiscard]] platform::IoResult<Launched> run_launch_ladder(
    LaunchSystem& system, const Ladder& ladder, const platform::process::Command& command);

[[nodiscard]] platform::IoResult<std::uint32_t> launch_rung(
    LaunchSystem& system, LaunchRung rung, const platform::process::Command& command);

// The pid WMI reports (here: of the started program).
[[nodiscard]] platform::IoResult<std::uint32_t> launch_via_wmi(
    LaunchSystem& system, const platform::process::Command& command);

// Creates, runs and deletes the task "mox-daemon-launch-{own pid}"; 0, as no
// pid is known, or "schtasks /create failed: ..." / "schtasks /run failed: ...".
[[nodiscard]] platform::IoResult<std::uint32_t> launch_via_schtasks(
    LaunchSystem& system, const platform::process::Command& command);

// The ladder of MOX_FORCE_LAUNCH_RUNG, then on success the notice
// "DAEMON_LAUNCH_VIA_{name}: pid {pid}", the rung's name in the file that
// MOX_LAUNCH_RUNG_MARKER names, and for the in-job rung the "DETACH_IN_JOB: "
// warning; gives the pid.
[[nodiscard]] platform::IoResult<std::uint32_t> launch_with_ladder(
    LaunchSystem& system, const platform::process::Command& command);

}  // namespace mox::launcher::daemon
