#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "mox/platform/child.hpp"
#include "mox/platform/process_ref.hpp"

// Other processes as /proc shows them: whether one still runs, when it
// started, what it started, and killing it with everything it started.
namespace mox::platform::process {

// The fields of /proc/PID/stat that we read, under their names there.
struct ProcStat {
  char state = '?';  // 'R', 'S', ..., 'Z' for one that ended and was not reaped
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  std::uint64_t starttime = 0;  // clock ticks after the boot
};

// None when the process is gone.
std::optional<ProcStat> proc_stat(pid_t pid);

// Whether `pid` names a running process: pid 0, pids past INT32_MAX and
// processes that ended but were not reaped yet are not.
bool alive(std::uint32_t pid);

// The length of the clock tick the kernel counts process starts in.
std::chrono::nanoseconds clock_tick();

// When the process started, to the clock tick (rounded down); none when it is
// gone.
std::optional<std::chrono::system_clock::time_point> start_time(pid_t pid);

// Init, the caller, its parent and every process of the caller's own group or
// session: never a process the caller may take for one it recorded.
bool is_callers_own(pid_t pid);

// Every process whose chain of parents reaches `root`, parents before children.
std::vector<pid_t> descendants(pid_t root);

// SIGKILL through the reference, to the process group it leads (unless that
// is the caller's), and to every descendant it had just before that is not
// the caller's own. Nothing is sent once the process has ended, as its group
// and its pid may be another's by then. Nothing is reported.
void kill_tree(const ProcessRef& process);
// The same for a child of ours, through its own handle: its group is the one
// it leads when it was started in a session of its own.
void kill_tree(const Child& child);

}  // namespace mox::platform::process
