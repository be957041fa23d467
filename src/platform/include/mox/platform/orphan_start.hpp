#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "mox/platform/io_error.hpp"
#include "mox/platform/process.hpp"

// Starting a process that is not our child: a short-lived middle process
// starts it and exits at once, so the started process belongs to no process
// tree of ours and outlives its starter. posix_spawn cannot do this, nor
// change the user, so this is a fork with its failures reported through a
// close-on-exec pipe.
namespace mox::platform::process {

// Where the started process is put: in a session of its own, out of reach of
// our terminal, or in a process group of its own inside our session.
enum class OrphanPlacement { OwnSession, OwnGroup };

// Who the started process runs as; every number is set and then checked.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Starts `command` with every signal at its default, an empty signal mask and
// its streams on the null device (its stdio modes are not looked at), placed
// as `placement` says. A program that cannot be started, a working folder
// that cannot be entered, or an identity that cannot be taken, is reported
// here. Gives the started process's pid, which is not ours to wait for.
[[nodiscard]] IoResult<pid_t> start_orphan(const Command& command, OrphanPlacement placement,
                                           const std::optional<Identity>& as = std::nullopt);

}  // namespace mox::platform::process
