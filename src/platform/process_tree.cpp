#include "mox/platform/process_tree.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "mox/platform/text.hpp"
#include "pidfd.hpp"

namespace mox::platform::process {

namespace {

namespace fs = std::filesystem;

// The blank-separated fields of /proc/PID/stat after the name in parentheses
// (which may hold blanks and parentheses itself), starting with the state.
std::optional<std::vector<std::string_view>> fields_after_name(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return fields;
}

std::optional<pid_t> as_pid(std::string_view field) {
  const auto number = text::parse_u64(field);
  if (!number || *number > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*number);
}

// The real-time clock's reading at boot, from the two clocks read together:
// /proc/stat's btime is whole seconds, whose rounding alone would hide a second.
std::optional<std::chrono::nanoseconds> boot_instant() {
  timespec now{};
  timespec since_boot{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0)
    return std::nullopt;
  return std::chrono::seconds(now.tv_sec - since_boot.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec - since_boot.tv_nsec);
}

}  // namespace

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  const auto fields = fields_after_name(line);
  // starttime is field 22 of the file, the 20th after the name.
  if (!fields || fields->size() < 20 || (*fields)[0].size() != 1) return std::nullopt;
  const auto ppid = as_pid((*fields)[1]);
  const auto pgrp = as_pid((*fields)[2]);
  const auto session = as_pid((*fields)[3]);
  const auto starttime = text::parse_u64((*fields)[19]);
  if (!ppid || !pgrp || !session || !starttime) return std::nullopt;
  return ProcStat{(*fields)[0][0], *ppid, *pgrp, *session, *starttime};
}

bool alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const auto stat = proc_stat(static_cast<pid_t>(pid));
  return !stat || stat->state != 'Z';
}

std::chrono::nanoseconds clock_tick() {
  const long ticks_per_sec = ::sysconf(_SC_CLK_TCK);
  return std::chrono::nanoseconds(std::chrono::seconds(1)) /
         (ticks_per_sec > 0 ? ticks_per_sec : 100);
}

std::optional<std::chrono::system_clock::time_point> start_time(pid_t pid) {
  const auto stat = proc_stat(pid);
  const auto boot = boot_instant();
  if (!stat || !boot) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          *boot + clock_tick() * static_cast<std::int64_t>(stat->starttime)));
}

bool is_callers_own(pid_t pid) {
  if (pid <= 1 || pid == ::getpid() || pid == ::getppid()) return true;
  const pid_t group = ::getpgid(pid);
  const pid_t session = ::getsid(pid);
  return group < 0 || session < 0 || group == ::getpgrp() || session == ::getsid(0);
}

std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto pid = as_pid(it->path().filename().string());
    if (!pid) continue;
    if (const auto stat = proc_stat(*pid)) children.emplace(stat->ppid, *pid);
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

namespace {

// `pidfd` holds `pid` from before the look for its descendants, so the kill
// reaches that process and what it started, or nothing once it has ended.
void kill_tree_through(pid_t pid, int pidfd_of_pid) {
  // Found before the kill: once the root is gone its children move to another parent.
  const auto tree = descendants(pid);
  if (pidfd::send_signal(pidfd_of_pid, 0) != 0) return;
  if (::getpgid(pid) == pid && pid != ::getpgrp()) ::kill(-pid, SIGKILL);
  pidfd::send_signal(pidfd_of_pid, SIGKILL);
  for (const pid_t child : tree)
    if (!is_callers_own(child)) ::kill(child, SIGKILL);
}

}  // namespace

void kill_tree(const ProcessRef& process) { kill_tree_through(process.pid(), process.fd()); }

void kill_tree(const Child& child) { kill_tree_through(child.pid(), child.pidfd()); }

}  // namespace mox::platform::process
