/*
 * Implements LaunchSystem on Linux, with /bin/sh standing in for the Windows tools. run_powershell
 * runs a shell line to its end under a time limit, while spawn_detached, spawn_as_user and the
 * callback given to the task folder start orphans and convert the resulting pid through as_pid.
 * The only state is the task folder's path, fixed at construction. The class sits in an unnamed
 * namespace, so code elsewhere gets it through system_launch.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launch_line.hpp"
#include "mox/launcher/launch_system.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/platform/orphan_start.hpp"
#include "mox/platform/users.hpp"
#include "task_folder.hpp"

namespace mox::launcher {

using platform::env::Pairs;
using platform::process::Command;

namespace {

using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;
using platform::process::OrphanPlacement;

// The launcher's placements as the process layer names them.
OrphanPlacement orphan_placement(Placement placement) {
  return placement == Placement::Breakaway ? OrphanPlacement::OwnSession
                                           : OrphanPlacement::OwnGroup;
}

// How long the WMI stand-in may take: it only starts a program in the background.
constexpr std::chrono::seconds kPowerShellBound{30};

// The groups a login of the user gets; only its own group when it has no entry.
std::vector<gid_t> login_groups(const UserToken& user) {
  const auto entry = platform::users::user_entry(user.uid);
  // The group lookup needs the account's name, which a uid without an entry does not have.
  if (!entry) return {user.gid};
  return platform::users::login_groups(entry->name, user.gid);
}

class SystemLaunch final : public LaunchSystem {
 public:
  // Keeps a path of its own built from the home's root, not a reference to `home`, so the object
  // may outlive it.
  explicit SystemLaunch(const store::Home& home) : tasks_(home.root() / "scheduled-tasks") {}

  [[nodiscard]] IoResult<std::string> current_exe() override {
    std::error_code ec;
    // The kernel maintains this link to the running binary, so the result does not depend on
    // argv[0], the search path or the current directory.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value(), "current executable"));
    return path.string();
  }

  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

  // Judged by the effective user, so a start through sudo counts as elevated.
  bool is_elevated() override { return ::geteuid() == 0; }

  [[nodiscard]] IoResult<ToolRun> run_powershell(const PowerShellCall& call) override {
    Command command;
    // Only `stand_in` and `env` of the call are used here; `program` and `args` are left alone.
    command.program = "/bin/sh";
    command.args = {"-c", call.stand_in};
    command.env = call.env;
    auto run = platform::process::run_bounded(std::move(command), std::nullopt, kPowerShellBound);
    if (!run) return std::unexpected(std::move(run.error()));
    // The outer result fails when the run itself fails; an empty inner one means the time limit
    // passed first.
    if (!*run)
      return platform::io_fail(
          IoErrorKind::TimedOut,
          fmt::format("WMI launch: no answer within {}s", kPowerShellBound.count()));
    // A non-zero exit code is still a successful ToolRun; judging it is left to the caller.
    return ToolRun{(*run)->status.code, std::move((*run)->out), std::move((*run)->err)};
  }

  [[nodiscard]] IoResult<ToolRun> run_schtasks(const std::vector<std::string>& args) override {
    return task_folder::run_schtasks(tasks_, args, [](const std::string& sh_line) {
      Command command;
      command.program = "/bin/sh";
      command.args = {"-c", sh_line};
      // This filter drops the "MOX_" settings, so a task gets them only through the assignments
      // that sh_start_line wrote into its line.
      command.env = launch_line::service_environment(platform::env::snapshot());
      return as_pid(platform::process::start_orphan(command, OrphanPlacement::OwnSession));
    });
  }

  [[nodiscard]] IoResult<std::uint32_t> spawn_detached(const Command& command,
                                                       Placement placement) override {
    return as_pid(platform::process::start_orphan(command, orphan_placement(placement)));
  }

  [[nodiscard]] IoResult<std::uint32_t> spawn_as_user(const UserToken& user, const Command& command,
                                                      Placement placement) override {
    // Changing uid and gid alone leaves a Unix process with its former supplementary groups, so
    // the identity names the user's groups too.
    const platform::process::Identity identity{user.uid, user.gid, login_groups(user)};
    return as_pid(platform::process::start_orphan(command, orphan_placement(placement), identity));
  }

  std::optional<Pairs> user_environment(const UserToken& user) override {
    const auto entry = platform::users::user_entry(user.uid);
    if (!entry) return std::nullopt;
    // Built from the account entry, with nothing copied from the launcher's own environment, whose
    // HOME and USER may belong to the administrator.
    Pairs env{{"HOME", entry->home},
              {"LOGNAME", entry->name},
              {"USER", entry->name},
              {"SHELL", entry->shell},
              {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    // The daemon's pipes go where the launcher looks for them (local_socket::user_dir).
    if (const auto runtime = platform::local_socket::user_runtime_dir(user.uid))
      env.emplace_back("XDG_RUNTIME_DIR", runtime->string());
    return env;
  }

  void diagnostic(std::string_view tag, std::string_view text) override {
    platform::diagnostic::print(tag, text);
  }

 private:
  // Static because the callback in run_schtasks captures nothing and so has no object to call it
  // on.
  [[nodiscard]] static IoResult<std::uint32_t> as_pid(IoResult<pid_t> pid) {
    if (!pid) return std::unexpected(std::move(pid.error()));
    return static_cast<std::uint32_t>(*pid);
  }

  std::filesystem::path tasks_;
};

}  // namespace

std::unique_ptr<LaunchSystem> system_launch(const store::Home& home) {
  return std::make_unique<SystemLaunch>(home);
}

}  // namespace mox::launcher
