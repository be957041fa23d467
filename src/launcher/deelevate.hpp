#pragma once

#include <cstdint>
#include <optional>

#include "mox/launcher/launch_system.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/store/home.hpp"

// The daemon of an elevated launcher runs as the desktop user instead: a
// daemon with the administrator's rights would shut out that user's clients.
// Here the administrator is effective uid 0 and the desktop user is the one
// that SUDO_UID and SUDO_GID name.
namespace mox::launcher::deelevate {

using platform::IoResult;
using platform::env::Pairs;
using platform::process::Command;

// The user an elevated caller starts the daemon as: none when the caller is
// not elevated or has no unelevated user to drop to; an error when SUDO_UID or
// SUDO_GID is not a number.
[[nodiscard]] IoResult<std::optional<UserToken>> desktop_user(LaunchSystem& system);

// Where the daemon that this caller starts serves its pipes: the desktop
// user's folder when it runs as that user, else our own.
platform::local_socket::SocketDir daemon_pipe_dir(LaunchSystem& system);

// The pid of a daemon started as the desktop user; none when there is no need
// (the caller is not elevated) or no unelevated user to drop to; an error when
// such a start was possible but failed.
[[nodiscard]] IoResult<std::optional<std::uint32_t>> spawn_deelevated(LaunchSystem& system,
                                                                      const Command& command,
                                                                      const Pairs& overrides);

// The user SUDO_UID and SUDO_GID name (without SUDO_GID, the group of the same
// number); none when SUDO_UID is unset; an error when either is not a number.
[[nodiscard]] IoResult<std::optional<UserToken>> shell_user_token();

// Whether that user is the administrator itself.
bool token_is_elevated(const UserToken& token);

// Starts `command` as `token`'s user in a session of its own, with the user's
// fresh environment and `overrides` in it. Where the own session is refused
// (permission denied, invalid argument), one notice and one more start inside
// the caller's session.
[[nodiscard]] IoResult<std::uint32_t> create_process_with_token(LaunchSystem& system,
                                                                const UserToken& token,
                                                                const Command& command,
                                                                const Pairs& overrides);

// What the daemon must find in its environment whatever the user's: the home
// folder it serves.
Pairs env_overrides(const store::Home& home);

// `block` without the entries of each override's name, the overrides appended
// after the rest in their order.
Pairs merge_env_block(Pairs block, const Pairs& overrides);

}  // namespace mox::launcher::deelevate
