/*
 * Decides which user an elevated caller starts the daemon as, and starts it. SUDO_UID and SUDO_GID
 * become a token, and desktop_user says whether it applies. Both daemon_pipe_dir and
 * spawn_deelevated build on that answer, so the pipes are looked for in the folder of the user the
 * daemon runs as. An empty optional means there is nobody to drop to, which callers must keep
 * apart from an error.
 */
#include "deelevate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "mox/platform/env.hpp"
#include "mox/platform/text.hpp"

namespace mox::launcher::deelevate {

using platform::IoResult;
using platform::env::Pairs;
using platform::process::Command;

namespace {

using platform::IoErrorKind;

// A user or group number: 0 up to one below the "no id" value (uint32 max).
[[nodiscard]] IoResult<std::optional<std::uint32_t>> id_setting(std::string_view name) {
  const auto text = platform::env::get(name);
  if (!text) return std::optional<std::uint32_t>{};
  const auto value = platform::text::parse_u64(*text);
  // The range is checked before the cast narrows the value: 4294967294 is the highest id accepted,
  // while 4294967296 would otherwise wrap to 0, the administrator.
  if (!value || *value >= std::numeric_limits<std::uint32_t>::max())
    return platform::io_fail(IoErrorKind::InvalidInput, fmt::format("{} is not an id", name));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
}

// Just these two kinds earn the second start inside the caller's session;
// create_process_with_token returns other errors as they are.
bool breakaway_refused(const platform::IoError& error) {
  return error.kind == IoErrorKind::PermissionDenied || error.kind == IoErrorKind::InvalidInput;
}

}  // namespace

IoResult<std::optional<UserToken>> shell_user_token() {
  auto uid = id_setting("SUDO_UID");
  if (!uid) return std::unexpected(std::move(uid.error()));
  // Without SUDO_UID the group is not read at all, so a malformed SUDO_GID alone is no error.
  if (!*uid) return std::optional<UserToken>{};
  auto gid = id_setting("SUDO_GID");
  if (!gid) return std::unexpected(std::move(gid.error()));
  return std::optional<UserToken>(UserToken{**uid, gid->value_or(**uid)});
}

bool token_is_elevated(const UserToken& token) { return token.uid == 0; }

IoResult<std::optional<UserToken>> desktop_user(LaunchSystem& system) {
  // Comes before the variables are read, so a bad SUDO_UID left in an unelevated shell cannot fail
  // the start.
  if (!system.is_elevated()) return std::optional<UserToken>{};
  auto token = shell_user_token();
  if (!token) return std::unexpected(std::move(token.error()));
  // With SUDO_UID=0 the named user is root itself, so dropping to it would change nothing.
  if (!*token || token_is_elevated(**token)) return std::optional<UserToken>{};
  return token;
}

platform::local_socket::SocketDir daemon_pipe_dir(LaunchSystem& system) {
  // An unreadable desktop user starts no daemon at all; our own folder is as good as any.
  const auto user = desktop_user(system);
  // The first test asks whether the lookup succeeded, the second whether it found a user.
  if (user && *user) return platform::local_socket::user_dir((*user)->uid);
  return platform::local_socket::own_dir();
}

IoResult<std::optional<std::uint32_t>> spawn_deelevated(LaunchSystem& system,
                                                        const Command& command,
                                                        const Pairs& overrides) {
  auto user = desktop_user(system);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return std::optional<std::uint32_t>{};
  auto pid = create_process_with_token(system, **user, command, overrides);
  if (!pid) return std::unexpected(std::move(pid.error()));
  return std::optional<std::uint32_t>(*pid);
}

IoResult<std::uint32_t> create_process_with_token(LaunchSystem& system, const UserToken& token,
                                                  const Command& command, const Pairs& overrides) {
  // Without the user's own environment the daemon still needs the overrides:
  // without MOX_HOME it would serve another home's pipes.
  Command as_user = command;
  // Replaces the environment that came with the command, which launch_daemon_detached built from
  // the caller's own.
  as_user.env = merge_env_block(system.user_environment(token).value_or(Pairs{}), overrides);
  auto pid = system.spawn_as_user(token, as_user, Placement::Breakaway);
  if (pid || !breakaway_refused(pid.error())) return pid;
  system.diagnostic("DEELEVATE_BREAKAWAY_DENIED: ",
                    fmt::format("token spawn rejected CREATE_BREAKAWAY_FROM_JOB ({}); "
                                "spawning IN-JOB",
                                pid.error().os_errno.value_or(0)));
  // The last try: same user and environment, only the placement differs, and its result is
  // returned whatever it is.
  return system.spawn_as_user(token, as_user, Placement::InJob);
}

Pairs env_overrides(const store::Home& home) { return {{"MOX_HOME", home.root().string()}}; }

Pairs merge_env_block(Pairs block, const Pairs& overrides) {
  for (const auto& [name, value] : overrides) {
    // Removes every entry of that name, not just the first. A block of A=1, MOX_HOME=/x,
    // MOX_HOME=/y with the override MOX_HOME=/h becomes A=1, MOX_HOME=/h.
    std::erase_if(block, [&](const auto& entry) { return entry.first == name; });
    block.emplace_back(name, value);
  }
  return block;
}

}  // namespace mox::launcher::deelevate
