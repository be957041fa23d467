/*
 * Starts a command by trying launch methods in order until one succeeds. launch_with_ladder picks
 * the order from the environment, run_launch_ladder walks it, and launch_rung maps each slot to
 * WMI, a scheduled task or a detached spawn, all of which reach the system through the
 * LaunchSystem passed in. The kRungs table ties each method to the value that forces it and the
 * name it is reported under. spawn_detached_breakaway stands apart: it has a two-step fallback of
 * its own and ignores the forcing variable.
 */
#include "mox/launcher/ladder.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "ladder_rungs.hpp"
#include "launch_line.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"
#include "wmi.hpp"

namespace mox::launcher::daemon {

using platform::IoResult;
using platform::env::Pairs;
using platform::process::Command;

namespace {

using platform::IoErrorKind;

constexpr std::string_view kPowerShell =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

struct RungInfo {
  LaunchRung rung;
  std::string_view force_value;
  std::string_view name;
};

constexpr std::array<RungInfo, 4> kRungs{{
    {LaunchRung::Wmi, "wmi", "WMI"},
    {LaunchRung::Schtasks, "schtasks", "SCHTASKS"},
    {LaunchRung::Breakaway, "breakaway", "BREAKAWAY"},
    {LaunchRung::InJob, "injob", "IN_JOB"},
}};

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(platform::text::trim(platform::text::from_utf8_lossy(bytes)));
}

// What WMI's program finds around it: that of a service, and the caller's
// forwarded settings.
Pairs wmi_environment(const Pairs& env) {
  // The two filters cannot pick the same variable, since none of the names kept for a service
  // begins with "MOX_", so appending one result to the other repeats nothing.
  Pairs clean = launch_line::service_environment(env);
  for (auto& setting : launch_line::forwarded_settings(env)) clean.push_back(std::move(setting));
  return clean;
}

// A variable read as text: one whose value is not UTF-8 counts as unset.
std::optional<std::string> text_setting(std::string_view name) {
  auto value = platform::env::get(name);
  if (value && !platform::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Keeps the launched rung's name where a watcher of the launch looks; a
// failure here must not fail a launch that happened.
void write_marker(const std::filesystem::path& path, std::string_view name) {
  // Replaces what an earlier launch wrote. The stream's state is not checked, so a path that
  // cannot be opened simply yields no marker.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << name;
}

}  // namespace

std::string_view rung_name(LaunchRung rung) {
  for (const auto& info : kRungs)
    if (info.rung == rung) return info.name;
  return {};
}

std::optional<LaunchRung> forced_rung(std::string_view value) {
  for (const auto& info : kRungs)
    if (info.force_value == value) return info.rung;
  return std::nullopt;
}

Ladder default_ladder() {
  return {LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway, LaunchRung::InJob};
}

Ladder ladder_for(const std::optional<std::string>& force_value) {
  // The match is exact: "wmi" forces a rung, while "WMI" or an empty value counts as no choice and
  // gives the default order.
  const auto forced = force_value ? forced_rung(*force_value) : std::nullopt;
  if (!forced) return default_ladder();
  // With "injob" all four slots hold InJob, so a failed start is repeated by the same method up to
  // three more times and no other method steps in.
  return {*forced, *forced, *forced, *forced};
}

IoResult<Launched> run_launch_ladder(LaunchSystem& system, const Ladder& ladder,
                                     const Command& command) {
  // Each failure overwrites the one before, so with the default ladder the caller sees the error
  // of the in-job start.
  platform::IoError last;
  for (const LaunchRung rung : ladder) {
    auto pid = launch_rung(system, rung, command);
    if (pid) return Launched{rung, *pid};
    last = std::move(pid.error());
  }
  return std::unexpected(std::move(last));
}

IoResult<std::uint32_t> launch_rung(LaunchSystem& system, LaunchRung rung, const Command& command) {
  switch (rung) {
    case LaunchRung::Wmi:
      return launch_via_wmi(system, command);
    case LaunchRung::Schtasks:
      return launch_via_schtasks(system, command);
    case LaunchRung::Breakaway:
      return system.spawn_detached(command, Placement::Breakaway);
    case LaunchRung::InJob:
      return system.spawn_detached(command, Placement::InJob);
  }
  // Reached only by a value outside the enumeration, as each enumerator returns above.
  return platform::io_fail(IoErrorKind::InvalidInput, "unknown launch rung");
}

IoResult<std::uint32_t> launch_via_wmi(LaunchSystem& system, const Command& command) {
  std::string start_line = launch_line::cmd_start_line(command.program, command.args, command.env);
  std::string quoted;
  // PowerShell writes a single quote inside a single-quoted string as two, so `it's` becomes
  // `it''s`; a lone one would end the string early.
  for (const char c : start_line) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  // The call carries the same start twice, as an encoded Windows line in `args` and as a shell
  // line in `stand_in`. Both are built from the same program, arguments and environment and must
  // stay equivalent.
  PowerShellCall call{
      .program = std::string(kPowerShell),
      .args = {"-NoProfile", "-NonInteractive", "-EncodedCommand",
               wmi::encode_command(wmi::wmi_script(quoted))},
      .stand_in = wmi::stand_in_script(
          launch_line::sh_start_line(command.program, command.args, command.env)),
      .env = wmi_environment(command.env),
  };
  auto run = system.run_powershell(call);
  // Only a run that could not be completed ends here; a run that ended badly still goes to
  // parse_result with its code and outputs.
  if (!run) return std::unexpected(std::move(run.error()));
  return wmi::parse_result(*run);
}

IoResult<std::uint32_t> launch_via_schtasks(LaunchSystem& system, const Command& command) {
  const std::string start_line =
      launch_line::sh_start_line(command.program, command.args, command.env);
  // The pid keeps launchers running at the same time from sharing a task name.
  const std::string task = fmt::format("mox-daemon-launch-{}", system.own_pid());
  // A one-time schedule needs a start time, but it is the explicit /run below that starts the
  // program.
  auto created = system.run_schtasks(
      {"/create", "/f", "/sc", "once", "/tn", task, "/tr", start_line, "/st", "23:59"});
  if (!created) return std::unexpected(std::move(created.error()));
  // A tool ended by a signal has no code, which also compares unequal to 0 and so counts as a
  // failure.
  if (created->code != 0)
    return platform::io_fail(IoErrorKind::Other,
                             "schtasks /create failed: " + trimmed_lossy(created->err));
  // The result is looked at only after the delete, so the task is removed whether or not the run
  // succeeded.
  auto ran = system.run_schtasks({"/run", "/tn", task});
  // The launch is judged by the /run; a task left behind is a one-shot, no failed launch.
  (void)system.run_schtasks({"/delete", "/f", "/tn", task});
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->code != 0)
    return platform::io_fail(IoErrorKind::Other,
                             "schtasks /run failed: " + trimmed_lossy(ran->err));
  return 0;
}

IoResult<std::uint32_t> spawn_detached_breakaway(LaunchSystem& system, const Command& command) {
  auto pid = system.spawn_detached(command, Placement::Breakaway);
  // Only a denial leads to the second start; another error goes back to the caller unchanged and
  // without a notice.
  if (pid || pid.error().kind != IoErrorKind::PermissionDenied) return pid;
  system.diagnostic("DETACH_BREAKAWAY_DENIED: ",
                    "launching Job Object forbids breakaway; spawned IN-JOB (may be reaped if the "
                    "launching terminal closes)");
  return system.spawn_detached(command, Placement::InJob);
}

IoResult<std::uint32_t> launch_with_ladder(LaunchSystem& system, const Command& command) {
  auto launched =
      run_launch_ladder(system, ladder_for(text_setting("MOX_FORCE_LAUNCH_RUNG")), command);
  if (!launched) return std::unexpected(std::move(launched.error()));
  system.diagnostic("DAEMON_LAUNCH_VIA_",
                    fmt::format("{}: pid {}", rung_name(launched->rung), launched->pid));
  // Written only after a successful start, so a failed launch leaves an older marker as it was.
  if (const auto marker = text_setting("MOX_LAUNCH_RUNG_MARKER"))
    write_marker(*marker, rung_name(launched->rung));
  if (launched->rung == LaunchRung::InJob)
    system.diagnostic("DETACH_IN_JOB: ",
                      "daemon launched IN the terminal's Job Object (may be reaped if the "
                      "launching terminal/tab closes)");
  return launched->pid;
}

}  // namespace mox::launcher::daemon
