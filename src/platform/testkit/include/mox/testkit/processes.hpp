#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "mox/platform/process_tree.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/testkit/wait.hpp"

// What the tests of started processes look at under /proc.
namespace mox::testkit {

using platform::process::proc_stat;

// The state letter and the parent of a process; false when it is gone.
inline bool read_stat(pid_t pid, char& state, pid_t& parent) {
  const auto stat = proc_stat(pid);
  if (!stat) return false;
  state = stat->state;
  parent = stat->ppid;
  return true;
}

// Gone, or ended and waiting to be reaped by whoever its parent is now.
inline bool process_ended(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return ::kill(pid, 0) != 0 || !read_stat(pid, state, parent) || state == 'Z';
}

// A started process that is not ours to reap, killed when the test ends;
// whoever adopted it reaps it.
struct KilledAtEnd {
  pid_t pid = 0;
  ~KilledAtEnd() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([this] { return process_ended(pid); }));
  }
};

// Calls `visit(pid)` for every process there is.
template <class Visit>
void each_process(Visit&& visit) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      visit(static_cast<pid_t>(std::stol(name)));
  }
}

// Children of this process, running or not yet reaped.
inline std::size_t child_processes() {
  std::size_t count = 0;
  each_process([&](pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    if (read_stat(pid, state, parent) && parent == ::getpid()) ++count;
  });
  return count;
}

// Children of this process that have ended and were not reaped.
inline std::size_t zombie_children() {
  std::size_t count = 0;
  each_process([&](pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    if (read_stat(pid, state, parent) && parent == ::getpid() && state == 'Z') ++count;
  });
  return count;
}

// A file under /proc/PID, empty once the process is gone. (A file stream's
// buffer throws when the process ends while the file is read.)
inline std::string proc_file(pid_t pid, std::string_view name) {
  const auto path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  return platform::text_file::read_bytes(path).value_or("");
}

// Processes anywhere that still run `argv` (its words joined by NULs).
inline std::size_t running(std::string_view argv) {
  std::size_t count = 0;
  each_process([&](pid_t pid) {
    std::string cmdline = proc_file(pid, "cmdline");
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    if (cmdline == argv && !process_ended(pid)) ++count;
  });
  return count;
}

}  // namespace mox::testkit
