#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "mox/daemon/launch_system.hpp"

// Starting a process that is not our child: a short-lived middle process
// starts it and exits at once, so the started process belongs to no process
// tree of ours and outlives its launcher. posix_spawn cannot do this, nor
// change the user, so this is a fork with its failures reported through a
// close-on-exec pipe.
namespace mox::daemon::orphan {

// Who the started process runs as; every number is set and then checked.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Starts `command` (a bare program name searched on its PATH) with every
// signal at its default, an empty signal mask and its streams on the null
// device: in a session of its own for Breakaway, in a process group of its own
// for InJob. A program that cannot be started, or an identity that cannot be
// taken, is reported here. Gives the started process's pid.
IoResult<pid_t> start(const Command& command, Placement placement,
                      const std::optional<Identity>& as = std::nullopt);

}  // namespace mox::daemon::orphan
