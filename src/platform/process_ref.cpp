/*
 * Refers to a process through a pidfd, so once opened a signal cannot reach a later process that
 * got the same pid.
 */
#include "mox/platform/process_ref.hpp"

#include "pidfd.hpp"

namespace mox::platform {

std::optional<ProcessRef> ProcessRef::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  UniqueFd fd(pidfd::open(pid));
  if (!fd) return std::nullopt;
  return ProcessRef(pid, std::move(fd));
}

bool ProcessRef::signal(int sig) const { return pidfd::send_signal(fd_.get(), sig) == 0; }

}  // namespace mox::platform
