#pragma once

#include <sys/types.h>

#include <optional>

#include "mox/platform/unique_fd.hpp"

namespace mox::platform {

// Another process, not necessarily our child, held through a pidfd from the
// moment it is opened: a signal sent through it reaches that process or,
// once it has ended, none, never one that took its pid later. Whatever is
// checked about the process after opening is therefore about the one signalled.
class ProcessRef {
 public:
  // None when no process has that pid (or the kernel gives no pidfd).
  static std::optional<ProcessRef> open(pid_t pid);

  pid_t pid() const { return pid_; }
  int fd() const { return fd_.get(); }
  // False once the process has ended.
  bool signal(int sig) const;

 private:
  ProcessRef(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  pid_t pid_;
  UniqueFd fd_;
};

}  // namespace mox::platform
