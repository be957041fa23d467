#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// The pidfd system calls, which the C library does not wrap everywhere.
namespace mox::platform::pidfd {

inline int open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace mox::platform::pidfd
