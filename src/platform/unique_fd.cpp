/*
 * Closes owned descriptors and switches descriptors to non-blocking mode.
 */
#include "mox/platform/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace mox::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags, so the current ones are carried over.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace mox::platform
