#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mox::platform {

enum class IoErrorKind {
  NotFound,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  TimedOut,
  PermissionDenied,
  AddrInUse,
  Other,
};

// An I/O failure with a kind callers can branch on, a text for people, and
// the errno when the OS gave one (errors made inside the program have none).
struct IoError {
  IoError() = default;
  IoError(IoErrorKind kind, std::string message, std::optional<int> os_errno = std::nullopt)
      : kind(kind), message(std::move(message)), os_errno(os_errno) {}

  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  std::optional<int> os_errno;

  // "No such file or directory (os error 2)", the kind derived from the errno.
  static IoError from_errno(int err);
  // "context: No such file or directory (os error 2)".
  static IoError from_errno(int err, std::string_view context);
  static IoError last_os_error();

  const std::string& to_string() const { return message; }
};

IoErrorKind kind_of_errno(int err);

template <class T = void>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

}  // namespace mox::platform
