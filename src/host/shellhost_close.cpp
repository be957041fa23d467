/*
 * Ends a shell's process and then settles its files and record. A live process is first sent a
 * signed last event and given the table's timeout to leave by itself, and only then killed. The
 * order matters: the last event is signed with the token file, and the kill finds its process
 * through the pid file, so both files are deleted afterwards. An ephemeral shell then loses its
 * record, while another one's is marked offline.
 */
#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "mox/launcher/pipe_clients.hpp"
#include "mox/store/perch.hpp"
#include "mox/store/shellinfo.hpp"
#include "mox/wire/ipcname.hpp"
#include "shellchan.hpp"
#include "shellhost.hpp"

namespace mox::host::shellhost {

namespace perch = store::perch;
namespace shellinfo = store::shellinfo;
using Clock = std::chrono::steady_clock;

namespace {

// now + timeout, held at the clock's end instead of overflowing it.
Clock::time_point saturating_deadline(Clock::time_point now, std::uint64_t timeout_ms) {
  // Comparing with the room left comes before the addition, which could overflow. With 500 ms of
  // room, a timeout of 500 gives the clock's end and 499 is added as it is.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout_ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(timeout_ms);
}

void spool_last_word(const store::Home& home, const fs::path& base, std::string_view owner,
                     std::string_view shell, const Shell& table) {
  if (!table.pre_close) return;
  const auto token = read_link_token(perch::shell_dir(base, owner, shell));
  if (!token) return;
  const std::string event = close_event(owner, *table.pre_close);
  // A shell whose spool refuses its last word is closed all the same, and what
  // the flush does not hand over stays in the spool, undelivered.
  (void)enqueue_for_shell(base, owner, shell, signed_message(link_key(*token), event));
  // Only a shell that takes commands on stdin is flushed here; for the others the message stays
  // queued in the spool.
  if (table.command_receipt == runtime::manifest::CommandReceipt::Stdin)
    (void)shellchan::flush_shell(home, base, owner, shell);
}

void wait_while_alive(std::uint32_t pid, std::uint64_t timeout_ms) {
  const auto deadline = saturating_deadline(Clock::now(), timeout_ms);
  // A timeout of 0 puts the deadline at the present, so the loop ends without a sleep.
  while (Clock::now() < deadline && perch::pid_alive(pid))
    std::this_thread::sleep_for(kPollInterval);
}

void clear_hubs(const store::Home& home, std::string_view owner, std::string_view shell) {
  const std::string root = home.root().string();
  // The notices are courtesy: no hub need listen, and the shell is closed whether they arrive.
  (void)launcher::drivehub::send_clear(wire::ipcname::drive_pipe_name(root), owner, shell);
  (void)launcher::tunnelhub::send_clear(wire::ipcname::tunnel_pipe_name(root), owner, shell);
}

}  // namespace

ShellResult<bool> close_shell(const store::Home& home, const fs::path& base, std::string_view owner,
                              std::string_view shell, const std::optional<Shell>& table) {
  const fs::path folder = perch::shell_dir(base, owner, shell);
  auto pid = read_pid_file(folder / kPidFile);
  // A broker that reports no pid has 0 recorded for it, which counts here as no pid.
  if (pid == 0u) pid.reset();

  if (pid && perch::pid_alive(*pid)) {
    if (table) spool_last_word(home, base, owner, shell, *table);
    wait_while_alive(*pid, table ? table->close_timeout_ms.value_or(0) : 0);
  }
  kill_shell_process(folder);
  kill_waker(folder);
  if (pid) {
    // The kill may take effect after the call returns. The wait is bounded, and the teardown goes
    // on even if the process is still there at its end.
    for (int poll = 0; poll < kVanishPolls && perch::pid_alive(*pid); ++poll)
      std::this_thread::sleep_for(kPollInterval);
  }
  std::error_code ignored;
  fs::remove(folder / kPidFile, ignored);
  fs::remove(folder / kTokenFile, ignored);
  clear_hubs(home, owner, shell);

  if (table && table->ephemeral) {
    if (auto removed = shellinfo::remove_shell(base, owner, shell); !removed)
      return std::unexpected(fmt::format("ephemeral teardown: {}", removed.error().to_string()));
    // False means that the record was removed, true below that it was kept and marked offline.
    return false;
  }
  auto info = shellinfo::read_shell(folder);
  if (!info) return std::unexpected(fmt::format("{}: shell record unreadable at close", shell));
  info->status = "offline";
  if (auto written = shellinfo::write_shell(folder, *info); !written)
    return std::unexpected(fmt::format("flip offline: {}", written.error().to_string()));
  return true;
}

}  // namespace mox::host::shellhost
