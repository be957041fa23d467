/*
 * Turns errno values into IoError objects that carry a kind to branch on, a readable message and
 * the raw number.
 */
#include "mox/platform/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace mox::platform {

IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  return IoError{kind_of_errno(err), fmt::format("{} (os error {})", std::strerror(err), err), err};
}

// Only the message changes: with context "fork", EAGAIN still has kind Other.
IoError IoError::from_errno(int err, std::string_view context) {
  IoError e = from_errno(err);
  e.message = fmt::format("{}: {}", context, e.message);
  return e;
}

// Must run before any other call that could overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

}  // namespace mox::platform
