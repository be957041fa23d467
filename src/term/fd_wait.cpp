/*
 * Polls a single descriptor: one function sleeps until readiness or a time limit, the other takes
 * an instant look for a hang-up.
 */
#include "fd_wait.hpp"

#include <poll.h>

#include <cerrno>

namespace mox::term::fd_wait {

platform::IoResult<bool> until_ready(int fd, short events, std::chrono::microseconds timeout) {
  pollfd pfd{fd, events, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // 1,500 microseconds become 0 s and 1,500,000 ns; tv_nsec must stay below one second.
  const timespec limit{static_cast<time_t>(seconds.count()),
                       static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
  for (;;) {
    const int rc = ::ppoll(&pfd, 1, timeout.count() < 0 ? nullptr : &limit, nullptr);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return std::unexpected(platform::IoError::from_errno(errno, "poll"));
  }
}

bool hung_up(int fd) {
  // POLLHUP is reported even when no events are asked for.
  pollfd pfd{fd, 0, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP) != 0;
}

}  // namespace mox::term::fd_wait
