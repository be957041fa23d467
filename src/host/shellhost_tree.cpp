#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <system_error>

#include "mox/platform/text.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/store/perch.hpp"
#include "shellhost.hpp"

// Killing a recorded process and everything it started. A pid file can
// outlive its process, and the pid can since have gone to an unrelated
// process, so the kill is only sent to the process the file was written for.
namespace mox::host::shellhost {

namespace {

// The fields of /proc/PID/stat after the name in parentheses (which may hold
// blanks), starting with the state as field 3.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 1; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
    } else {
      field += line[i];
    }
  }
  return fields;
}

std::optional<std::uint64_t> boot_time_secs() {
  std::ifstream file("/proc/stat");
  std::string key;
  std::uint64_t value = 0;
  while (file >> key) {
    if (key == "btime" && file >> value) return value;
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// When the process started, in whole seconds since the Unix epoch (rounded down).
std::optional<std::uint64_t> start_time_secs(pid_t pid) {
  const auto fields = stat_fields(pid);
  const long ticks_per_sec = ::sysconf(_SC_CLK_TCK);
  const auto boot = boot_time_secs();
  // starttime is field 22, the 20th after the name.
  if (!fields || fields->size() < 20 || ticks_per_sec <= 0 || !boot) return std::nullopt;
  const auto ticks = platform::text::parse_u64((*fields)[19]);
  if (!ticks) return std::nullopt;
  return *boot + *ticks / static_cast<std::uint64_t>(ticks_per_sec);
}

// Every process whose chain of parents reaches `root`, parents before children.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto pid = platform::text::parse_u64(it->path().filename().string());
    if (!pid || *pid > INT32_MAX) continue;
    const auto fields = stat_fields(static_cast<pid_t>(*pid));
    if (!fields || fields->size() < 2) continue;
    if (const auto parent = platform::text::parse_u64((*fields)[1]))
      children.emplace(static_cast<pid_t>(*parent), static_cast<pid_t>(*pid));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

// A clock step or the rounding of the boot time may put a start a little
// after the file that recorded it.
constexpr std::int64_t kStartSlackSecs = 2;

}  // namespace

std::optional<std::uint32_t> read_pid_file(const fs::path& path) {
  auto text = platform::text_file::read(path);
  if (!text) return std::nullopt;
  const auto number = platform::text::parse_u64(platform::text::trim(*text));
  if (!number || *number > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

bool is_recorded_process(const fs::path& pid_file, std::uint32_t pid) {
  if (pid == 0 || !store::perch::pid_alive(pid)) return false;
  const auto id = static_cast<pid_t>(pid);
  if (::getsid(id) != id) return false;
  struct stat info {};
  if (::stat(pid_file.c_str(), &info) != 0) return false;
  const auto started = start_time_secs(id);
  if (!started) return false;
  return static_cast<std::int64_t>(*started) <= info.st_mtime + kStartSlackSecs;
}

void taskkill_tree(std::uint32_t pid) {
  if (pid == 0 || pid > INT32_MAX) return;
  const auto id = static_cast<pid_t>(pid);
  // Found before the kill: once the root is gone its children move to another parent.
  const auto tree = descendants(id);
  if (::getpgid(id) == id) ::kill(-id, SIGKILL);
  ::kill(id, SIGKILL);
  for (const pid_t child : tree) ::kill(child, SIGKILL);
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
