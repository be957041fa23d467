/*
 * Starts a shell's process and records its pid, through the broker for shells that take commands
 * on stdin and as a detached process otherwise. relaunch_shell chooses the route, after refusing
 * http and after checking that the recorded process is not still running. Both routes begin with
 * prepare_spawn, which clears what the last run left, stores a new link token and expands the
 * command. Both end by writing the pid file, on which later closes and relaunches depend.
 */
#include <fmt/format.h>

#include "mox/brain/brain.hpp"
#include "mox/launcher/daemon_start.hpp"
#include "mox/launcher/ladder.hpp"
#include "mox/launcher/launch_system.hpp"
#include "mox/platform/env.hpp"
#include "mox/runtime/command_template.hpp"
#include "mox/store/atomic.hpp"
#include "mox/store/perch.hpp"
#include "mox/wire/ipcname.hpp"
#include "shellhost.hpp"

namespace mox::host::shellhost {

namespace perch = store::perch;
using runtime::manifest::CommandReceipt;

namespace {

// The terminal size a broker-hosted shell starts with.
constexpr std::uint16_t kShellRows = 24;
constexpr std::uint16_t kShellCols = 512;

constexpr std::string_view kHttpRefused =
    "command_receipt=http is not implemented yet — spawn refused (an unimplemented mode never "
    "falls back silently)";

// The file's write time counts as much as its number: is_recorded_process accepts a pid only if
// the process started no later than the file was written, give or take a clock tick. Write it
// after the process has started, and do not rewrite it for an old pid.
[[nodiscard]] ShellResult<> record_pid(const fs::path& shell_folder, std::uint32_t pid) {
  if (auto written = store::atomic::write_atomic(shell_folder / kPidFile, std::to_string(pid));
      !written)
    return std::unexpected(fmt::format("record pid: {}", written.error().to_string()));
  return {};
}

[[nodiscard]] ShellResult<std::uint32_t> spawn_detached(
    const store::Home& home, const fs::path& base, std::string_view owner, std::string_view shell,
    std::string_view adapter_name, const Shell& table) {
  auto words = prepare_spawn(base, owner, shell, adapter_name, table);
  if (!words) return std::unexpected(std::move(words.error()));
  platform::process::Command command;
  // front() relies on prepare_spawn, which turns an empty command into an error.
  command.program = words->front();
  command.args.assign(words->begin() + 1, words->end());
  command.env = platform::env::snapshot();
  const auto system = launcher::system_launch(home);
  auto pid = launcher::daemon::spawn_detached_breakaway(*system, command);
  if (!pid)
    return std::unexpected(fmt::format("spawn {}: {}", command.program, pid.error().to_string()));
  if (auto recorded = record_pid(perch::shell_dir(base, owner, shell), *pid); !recorded)
    return std::unexpected(std::move(recorded.error()));
  return *pid;
}

}  // namespace

// Returns the program and its arguments; a spawn of "run {id}" for shell s1 becomes the words run
// and s1. Each call replaces the stored token, so it belongs to an actual start: called for a
// shell that is still running, it would leave that shell with a token that no longer matches the
// file.
ShellResult<std::vector<std::string>> prepare_spawn(const fs::path& base, std::string_view owner,
                                                    std::string_view shell,
                                                    std::string_view adapter_name,
                                                    const Shell& table) {
  const fs::path folder = perch::shell_dir(base, owner, shell);
  // The previous run's waker and its gave-up marker are cleared first, so that neither carries
  // over into the new run.
  kill_waker(folder);
  clear_waker_gaveup(folder);
  const std::string token = new_link_token();
  // The token keys the MAC of the shell's messages: readable by us alone.
  if (auto parked = store::atomic::write_secret_atomic(folder / kTokenFile, token); !parked)
    return std::unexpected(fmt::format("park token: {}", parked.error().to_string()));
  // The shell receives the very text that was stored, where its template asks for link_token.
  // link_key hashes that text, so both ends must hold the same characters to agree on a MAC.
  const runtime::runner::TemplateVars vars{{"id", std::string(shell)},
                                           {"adapter_name", std::string(adapter_name)},
                                           {"link_token", token}};
  auto words = runtime::runner::expand_argv(table.spawn, vars);
  if (!words) return std::unexpected(words.error().to_string());
  if (words->empty()) return std::unexpected(std::string("empty spawn command"));
  return std::move(*words);
}

ShellResult<std::uint32_t> spawn_via_broker(std::string_view pipe_name, const fs::path& base,
                                            std::string_view owner, std::string_view shell,
                                            std::string_view adapter_name, const Shell& table) {
  auto words = prepare_spawn(base, owner, shell, adapter_name, table);
  if (!words) return std::unexpected(std::move(words.error()));
  // The token is already on disk when the broker is contacted, so it is there before the shell can
  // run.
  auto client = brain::BrainClient::connect(pipe_name, brain::now_ms());
  if (!client)
    return std::unexpected(fmt::format("broker connect: {}", client.error().to_string()));
  wire::msg::SpawnReq request;
  request.program = words->front();
  request.args.assign(words->begin() + 1, words->end());
  request.rows = kShellRows;
  request.cols = kShellCols;
  request.endpoint = shell_endpoint(owner, shell);
  // Messages are typed in as written: a line-editing terminal would act on
  // their control bytes and cut long ones short.
  request.raw_input = true;
  auto spawned = client->spawn_session(request);
  if (!spawned)
    return std::unexpected(fmt::format("broker spawn: {}", spawned.error().to_string()));
  // A missing pid is recorded as 0, which close_shell and the kill functions treat as no process.
  const std::uint32_t pid = spawned->pid.value_or(0);
  if (auto recorded = record_pid(perch::shell_dir(base, owner, shell), pid); !recorded)
    return std::unexpected(std::move(recorded.error()));
  return pid;
}

ShellResult<std::uint32_t> relaunch_shell(const store::Home& home, const fs::path& base,
                                          std::string_view owner, std::string_view shell,
                                          std::string_view adapter_name, const Shell& table) {
  // An adapter that names no receipt counts as Relay and so takes the detached route.
  const auto receipt = table.command_receipt.value_or(CommandReceipt::Relay);
  if (receipt == CommandReceipt::Http) return std::unexpected(std::string(kHttpRefused));
  // A start leaves the record's status as it was, so the next wake would
  // start a second shell and lose track of the first.
  const fs::path pid_file = perch::shell_dir(base, owner, shell) / kPidFile;
  // A live pid alone is not enough, since the number may now belong to an unrelated process.
  if (const auto pid = read_pid_file(pid_file); pid && is_recorded_process(pid_file, *pid))
    return *pid;
  if (receipt == CommandReceipt::Stdin) {
    // The broker route needs the daemon up. Checking it first also means that a failed daemon
    // start leaves the stored token untouched.
    if (auto running = launcher::daemon::ensure_daemon(home); !running)
      return std::unexpected(fmt::format("daemon start: {}", running.error().to_string()));
    return spawn_via_broker(wire::ipcname::broker_pipe_name(home.root().string()), base, owner,
                            shell, adapter_name, table);
  }
  return spawn_detached(home, base, owner, shell, adapter_name, table);
}

}  // namespace mox::host::shellhost
