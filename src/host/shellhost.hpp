#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/runtime/registry.hpp"
#include "mox/runtime/shell.hpp"
#include "mox/store/home.hpp"

// An agent's shells follow its rest state: closed (with a signed last word,
// a bounded wait and a tree kill) when it is suspended, started again when it
// wakes. Everything runs on the caller's thread; failures are texts.
namespace mox::host::shellhost {

namespace fs = std::filesystem;

using runtime::manifest::Shell;
using runtime::registry::RegisteredAdapter;

template <class T = void>
using ShellResult = std::expected<T, std::string>;

inline constexpr std::chrono::milliseconds kPollInterval{50};
// After the kill, how many polls the close waits for the process to vanish.
inline constexpr int kVanishPolls = 40;

inline constexpr std::string_view kPidFile = "shell.pid";
inline constexpr std::string_view kTokenFile = "link.token";
inline constexpr std::string_view kWakerPidFile = "waker.pid";
inline constexpr std::string_view kWakerGaveUpFile = "waker.gaveup";

using LinkKey = std::array<std::uint8_t, 32>;

// Each shell of `owner` under `base`, in name order: closed when going
// offline and online, relaunched when waking, offline and persistent. One
// "{shell}: close: {e}" or "{shell}: relaunch: {e}" per failing shell; the
// others are still handled. `home` is where the daemon's pipes are found.
std::vector<std::string> cascade(const store::Home& home, const fs::path& base,
                                 std::string_view owner,
                                 const std::vector<RegisteredAdapter>& adapters,
                                 const fs::path& adapters_dir, bool going_offline, bool waking);

// True when the record was marked offline, false when the (ephemeral) folder
// was removed.
[[nodiscard]] ShellResult<bool> close_shell(const store::Home& home, const fs::path& base,
                                            std::string_view owner, std::string_view shell,
                                            const std::optional<Shell>& table);

// The [shell] table of a registered shell adapter ("name" or "name:profile");
// none for anything else.
std::optional<Shell> resolve_adapter(const std::vector<RegisteredAdapter>& adapters,
                                     const fs::path& adapters_dir, std::string_view adapter_name);

// The signed pre-close message.
std::optional<std::string> read_link_token(const fs::path& shell_folder);
LinkKey link_key(std::string_view token);
std::string hmac_hex(const LinkKey& key, std::string_view message);
std::string close_event(std::string_view owner, std::string_view body);
std::string signed_message(const LinkKey& key, std::string_view event);

// Into the shell's spool with an empty sender; "spool: {e}". A body the
// shell channel could never carry is refused the same way.
[[nodiscard]] ShellResult<> enqueue_for_shell(const fs::path& base, std::string_view owner,
                                              std::string_view shell, std::string_view body);

// The tree of the process "shell.pid" records, when it is still that process.
void kill_shell_process(const fs::path& shell_folder);
// The same for "waker.pid", which is then removed once that process is gone.
void kill_waker(const fs::path& shell_folder);
void clear_waker_gaveup(const fs::path& shell_folder);

// A pid file's number: trimmed decimal u32; none when unreadable or unparsable.
std::optional<std::uint32_t> read_pid_file(const fs::path& path);
// Whether the process `pid_file` names is alive and still the one that was
// recorded: it started no later than the file was written (to the clock
// tick), and it is none of init, the caller, its parent or a process of the
// caller's own group or session.
bool is_recorded_process(const fs::path& pid_file, std::uint32_t pid);

// The started process id, by the table's `command_receipt`; the running one,
// and nothing started, while "shell.pid" still names the recorded live shell.
[[nodiscard]] ShellResult<std::uint32_t> relaunch_shell(
    const store::Home& home, const fs::path& base, std::string_view owner, std::string_view shell,
    std::string_view adapter_name, const Shell& table);
// Waker cleared, a fresh token parked, the spawn template expanded (not empty).
[[nodiscard]] ShellResult<std::vector<std::string>> prepare_spawn(const fs::path& base,
                                                                  std::string_view owner,
                                                                  std::string_view shell,
                                                                  std::string_view adapter_name,
                                                                  const Shell& table);
[[nodiscard]] ShellResult<std::uint32_t> spawn_via_broker(
    std::string_view pipe_name, const fs::path& base, std::string_view owner,
    std::string_view shell, std::string_view adapter_name, const Shell& table);
// 32 lower-case hex digits of 16 secure random bytes.
std::string new_link_token();

// "{owner}/shells/{shell}": the endpoint of a broker-hosted shell's session.
std::string shell_endpoint(std::string_view owner, std::string_view shell);

}  // namespace mox::host::shellhost
