#include <chrono>
#include <climits>
#include <system_error>

#include "mox/platform/process_tree.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/text_file.hpp"
#include "shellhost.hpp"

// Killing a recorded process and everything it started. A pid file can
// outlive its process, and the pid can since have gone to an unrelated
// process, so the kill is only sent to the process the file was written for.
namespace mox::host::shellhost {

namespace {

// A clock step or the rounding of the boot time may put a start a little
// after the file that recorded it.
constexpr std::int64_t kStartSlackSecs = 2;

std::optional<std::int64_t> written_at_secs(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written))
      .time_since_epoch()
      .count();
}

}  // namespace

std::optional<std::uint32_t> read_pid_file(const fs::path& path) {
  auto text = platform::text_file::read(path);
  if (!text) return std::nullopt;
  const auto number = platform::text::parse_u64(platform::text::trim(*text));
  if (!number || *number > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

bool is_recorded_process(const fs::path& pid_file, std::uint32_t pid) {
  if (!platform::process::alive(pid)) return false;
  const auto id = static_cast<pid_t>(pid);
  const auto stat = platform::process::proc_stat(id);
  if (!stat || stat->session != id) return false;
  const auto written = written_at_secs(pid_file);
  const auto started = platform::process::start_time_secs(id);
  if (!written || !started) return false;
  return static_cast<std::int64_t>(*started) <= *written + kStartSlackSecs;
}

void taskkill_tree(std::uint32_t pid) {
  if (pid == 0 || pid > INT32_MAX) return;
  platform::process::kill_tree(static_cast<pid_t>(pid));
}

void kill_shell_process(const fs::path& shell_folder) {
  const fs::path file = shell_folder / kPidFile;
  if (const auto pid = read_pid_file(file); pid && is_recorded_process(file, *pid))
    taskkill_tree(*pid);
}

void kill_waker(const fs::path& shell_folder) {
  const fs::path file = shell_folder / kWakerPidFile;
  if (const auto pid = read_pid_file(file); pid && is_recorded_process(file, *pid))
    taskkill_tree(*pid);
  std::error_code ignored;
  fs::remove(file, ignored);
}

void clear_waker_gaveup(const fs::path& shell_folder) {
  std::error_code ignored;
  fs::remove(shell_folder / kWakerGaveUpFile, ignored);
}

}  // namespace mox::host::shellhost
