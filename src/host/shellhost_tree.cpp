#include <chrono>
#include <climits>
#include <system_error>
#include <thread>

#include "mox/platform/process_ref.hpp"
#include "mox/platform/process_tree.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/text_file.hpp"
#include "shellhost.hpp"

// Killing a recorded process and everything it started. A pid file can
// outlive its process, and the pid can since have gone to an unrelated
// process, so the kill is only sent to the process the file was written for.
namespace mox::host::shellhost {

namespace {

std::optional<std::chrono::system_clock::time_point> written_at(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return std::chrono::file_clock::to_sys(written);
}

// Held before it is judged, so that the process killed is the one judged.
std::optional<platform::ProcessRef> kill_if_recorded(const fs::path& pid_file, std::uint32_t pid) {
  if (pid == 0 || pid > INT32_MAX) return std::nullopt;
  auto process = platform::ProcessRef::open(static_cast<pid_t>(pid));
  if (!process || !is_recorded_process(pid_file, pid)) return std::nullopt;
  platform::process::kill_tree(*process);
  return process;
}

bool vanishes(std::uint32_t pid) {
  for (int poll = 0; poll < kVanishPolls; ++poll) {
    if (!platform::process::alive(pid)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return !platform::process::alive(pid);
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
  if (pid > INT32_MAX || !platform::process::alive(pid)) return false;
  const auto id = static_cast<pid_t>(pid);
  if (platform::process::is_callers_own(id)) return false;
  const auto written = written_at(pid_file);
  const auto started = platform::process::start_time(id);
  if (!written || !started) return false;
  // A start is known to the tick, rounded down, and a file's time is stamped
  // from a clock that may lag by up to one kernel tick (never longer than a
  // clock tick): one clock tick of slack is all a recorded process needs.
  return *started <= *written + platform::process::clock_tick();
}

void kill_shell_process(const fs::path& shell_folder) {
  const fs::path file = shell_folder / kPidFile;
  if (const auto pid = read_pid_file(file)) kill_if_recorded(file, *pid);
}

void kill_waker(const fs::path& shell_folder) {
  const fs::path file = shell_folder / kWakerPidFile;
  // The file goes only once what it records is gone: a waker that outlived
  // its kill stays tracked.
  if (const auto pid = read_pid_file(file); pid && kill_if_recorded(file, *pid) && !vanishes(*pid))
    return;
  std::error_code ignored;
  fs::remove(file, ignored);
}

void clear_waker_gaveup(const fs::path& shell_folder) {
  std::error_code ignored;
  fs::remove(shell_folder / kWakerGaveUpFile, ignored);
}

}  // namespace mox::host::shellhost
