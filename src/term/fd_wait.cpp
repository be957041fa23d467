#include "fd_wait.hpp"

#include <poll.h>

#include <cerrno>

namespace mox::term::fd_wait {

platform::IoResult<bool> until_ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, events, 0};
  const int wait_ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  for (;;) {
    const int rc = ::poll(&pfd, 1, wait_ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return std::unexpected(platform::IoError::from_errno(errno, "poll"));
  }
}

}  // namespace mox::term::fd_wait
