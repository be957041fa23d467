/*
 * Reads and writes on a raw descriptor that carry on after a signal; the whole-buffer forms loop
 * over partial transfers, shrinking their span until it is empty.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "mox/platform/local_socket.hpp"

namespace mox::platform::local_socket {

IoResult<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

IoResult<> read_exact(int fd, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    auto n = read_some(fd, buffer);
    if (!n) return std::unexpected(n.error());
    // Zero can only mean end of input here, as the loop never passes an empty buffer; bytes
    // already read stay in the caller's buffer.
    if (*n == 0) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    buffer = buffer.subspan(*n);
  }
  return {};
}

namespace {

// Sockets first, so that a pipe or a file falls back to write(2).
ssize_t write_some(int fd, std::span<const std::byte> data) {
  // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end the
  // process.
  const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) return ::write(fd, data.data(), data.size());
  return n;
}

}  // namespace

IoResult<> write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = write_some(fd, data);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) return io_fail(IoErrorKind::Other, "failed to write whole buffer");
    // After 4 of 10 bytes, the next pass sends the other 6.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace mox::platform::local_socket
