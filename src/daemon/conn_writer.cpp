/*
 * Sends frames to one peer, whole and one after the other. The public writes take the mutex and
 * hand the bytes to write_locked, which sends without blocking and waits in poll for a bounded
 * time when the socket is full. A failed send or a stall marks the connection broken for good, and
 * later writes are then refused at once.
 */
#include "mox/daemon/conn_writer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mox/daemon/codec.hpp"
#include "mox/daemon/msg.hpp"
#include "mox/platform/fatal.hpp"

namespace mox::daemon::broker {

// Here a frame that cannot be encoded is fatal, while write_envelope returns that error to its
// caller.
FrameBytes encode_frame(const frame::Envelope& envelope) {
  auto bytes = codec::encode_frame(envelope);
  if (!bytes) platform::fatal(fmt::format("{} frame encodes: {}", envelope.kind, bytes.error().message));
  return std::make_shared<const std::string>(std::move(*bytes));
}

ConnWriter::ConnWriter(platform::local_socket::Stream stream, std::chrono::milliseconds stall_limit)
    : stream_(std::move(stream)), stall_limit_(stall_limit) {}

IoResult<> ConnWriter::write_envelope(const frame::Envelope& envelope) {
  auto bytes = codec::encode_frame(envelope);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_frame(*bytes);
}

IoResult<> ConnWriter::write_frame(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  return write_locked(bytes);
}

IoResult<> ConnWriter::write_locked(const std::string& bytes) {
  if (broken()) return platform::io_fail(platform::IoErrorKind::Other, "connection is broken");
  const int fd = stream_.fd();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_DONTWAIT reports a full socket buffer as EAGAIN, where a blocking send could hold the
    // mutex with no limit.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      // The limit holds for each wait, not for the frame: at 5000 ms, a peer that makes room every
      // 4 s is never cut off. An error on the socket also counts as ready, and the next send
      // reports it.
      const int ready = ::poll(&pfd, 1, static_cast<int>(stall_limit_.count()));
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      // Part of the frame may be out already, so nothing sent after it could be parsed. The
      // shutdown also wakes a thread blocked in a read of this socket.
      broken_.store(true, std::memory_order_release);
      ::shutdown(fd, SHUT_RDWR);
      return platform::io_fail(platform::IoErrorKind::TimedOut, "peer stopped reading");
    }
    // A send that returns 0 sets no errno, so EPIPE stands for it.
    const int err = n < 0 ? errno : EPIPE;
    broken_.store(true, std::memory_order_release);
    return std::unexpected(platform::IoError::from_errno(err));
  }
  return {};
}

void send_envelope(const ConnRef& conn, const frame::Envelope& envelope) {
  (void)conn->write_envelope(envelope);
}

void send_error(const ConnRef& conn, std::string message) {
  send_envelope(conn, msg::envelope_of("error", msg::ErrorEvent{std::move(message)}));
}

}  // namespace mox::daemon::broker
