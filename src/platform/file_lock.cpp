/*
 * Takes exclusive flock locks, retrying when a signal interrupts. The lock belongs to the open
 * file description, so it lasts until that is unlocked or its last descriptor closes.
 */
#include "mox/platform/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace mox::platform::file_lock {

IoResult<> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

IoResult<bool> try_lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return true;
}

}  // namespace mox::platform::file_lock
