#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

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

// When the process started, in whole seconds since the Unix epoch (rounded
// down); none when it is gone.
std::optional<std::uint64_t> start_time_secs(pid_t pid);

// Every process whose chain of parents reaches `root`, parents before children.
std::vector<pid_t> descendants(pid_t root);

// SIGKILL to the process, to its process group when it leads one, and to every
// descendant it had just before. Nothing is reported.
void kill_tree(pid_t pid);

}  // namespace mox::platform::process
