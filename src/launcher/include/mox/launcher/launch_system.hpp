#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/platform/env.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/platform/process.hpp"
#include "mox/store/home.hpp"

// What the launcher asks of the operating system, and nothing else: every
// decision of the launcher sits above this seam, and tests put a recording
// fake in its place.
namespace mox::launcher {

// One run of a tool to its end: its exit code (none when a signal ended it)
// and both outputs as they came.
struct ToolRun {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Where a detached process is put: in a session of its own, out of reach of
// the caller's terminal (breakaway), or in a process group of its own inside
// the caller's session (in job), where it may go down with that terminal.
enum class Placement { Breakaway, InJob };

// The desktop user an elevated launcher drops to.
struct UserToken {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const UserToken&, const UserToken&) = default;
};

// The PowerShell run that has WMI start a command line. This platform has no
// WMI: it runs `stand_in` with /bin/sh in the environment `env` instead.
struct PowerShellCall {
  std::string program;
  std::vector<std::string> args;  // ending in the encoded script
  std::string stand_in;
  platform::env::Pairs env;
};

class LaunchSystem {
 public:
  virtual ~LaunchSystem() = default;

  // The path of the running executable.
  [[nodiscard]] virtual platform::IoResult<std::string> current_exe() = 0;
  virtual std::uint32_t own_pid() = 0;
  // Whether this process runs with the administrator's rights.
  virtual bool is_elevated() = 0;

  // Runs the call to its end with its outputs captured.
  [[nodiscard]] virtual platform::IoResult<ToolRun> run_powershell(const PowerShellCall& call) = 0;
  // One run of the scheduled-task tool to its end with its outputs captured.
  [[nodiscard]] virtual platform::IoResult<ToolRun> run_schtasks(
      const std::vector<std::string>& args) = 0;
  // Starts `command` with its streams on the null device, not as a child of
  // this process, and gives its pid without waiting.
  [[nodiscard]] virtual platform::IoResult<std::uint32_t> spawn_detached(
      const platform::process::Command& command, Placement placement) = 0;
  // The same under `user`'s identity.
  [[nodiscard]] virtual platform::IoResult<std::uint32_t> spawn_as_user(
      const UserToken& user, const platform::process::Command& command, Placement placement) = 0;
  // The environment a fresh login of `user` starts with; none when it cannot be built.
  virtual std::optional<platform::env::Pairs> user_environment(const UserToken& user) = 0;

  // One diagnostic line (platform::diagnostic::print).
  virtual void diagnostic(std::string_view tag, std::string_view text) = 0;
};

// This platform's own, its scheduled tasks kept under `home`.
std::unique_ptr<LaunchSystem> system_launch(const store::Home& home);

}  // namespace mox::launcher
