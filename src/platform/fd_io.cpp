/*
 * Moves bytes through descriptors and waits for them to be ready, reporting failures as results.
 * Single transfers try the socket call where flags are needed and fall back to the plain call on
 * ENOTSOCK. The whole-buffer functions loop over those transfers, shrinking the span by what each
 * one moved. Waits end in `wait_any`, which keeps one fixed deadline across interruptions. No
 * state is kept between calls, and the descriptors stay open and owned by the caller.
 */
#include "mox/platform/fd_io.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace mox::platform::fd_io {
namespace {

// Repeats `call` (a system call giving -1 and errno on failure) while a
// signal interrupts it.
template <class Call>
[[nodiscard]] IoResult<std::size_t> repeated(Call&& call) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return static_cast<std::size_t>(n);
    // errno is read straight after the call, before anything else can change it.
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

// Sockets first, so that a pipe, a pty or a file falls back to the plain call.
[[nodiscard]] IoResult<std::size_t> send_or_write(int fd, std::span<const std::byte> data,
                                                  int flags) {
  return repeated([&] {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    // The plain write takes no flags, so MSG_DONTWAIT counts only for sockets; a pipe or pty waits
    // or not by its own O_NONBLOCK setting.
    if (n < 0 && errno == ENOTSOCK) return ::write(fd, data.data(), data.size());
    return n;
  });
}

// Splits a span into whole seconds and the remaining nanoseconds: 1.5 s becomes 1 and 500,000,000.
// The span must not be negative, which `wait_any` ensures by clamping.
timespec to_timespec(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>((span - seconds).count())};
}

[[nodiscard]] IoResult<bool> wait_for(int fd, short events, Timeout timeout) {
  pollfd entry{fd, events, 0};
  auto ready = wait_any(std::span(&entry, 1), timeout);
  if (!ready) return std::unexpected(std::move(ready.error()));
  // Any event counts, also POLLHUP or POLLERR, which poll reports unasked; the transfer that
  // follows then brings out the end or the error.
  return *ready > 0;
}

}  // namespace

IoResult<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
  return repeated([&] { return ::read(fd, buffer.data(), buffer.size()); });
}

IoResult<std::size_t> read_now(int fd, std::span<std::byte> buffer) {
  return repeated([&] {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) return ::read(fd, buffer.data(), buffer.size());
    return n;
  });
}

// An empty buffer succeeds without a read. On failure the bytes already read stay in the buffer,
// but their count is not reported.
IoResult<> read_exact(int fd, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    auto n = read_some(fd, buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    buffer = buffer.subspan(*n);
  }
  return {};
}

IoResult<std::size_t> read_some_until(int fd, std::span<std::byte> buffer,
                                      Clock::time_point deadline) {
  if (deadline != Clock::time_point::max()) {
    const auto now = Clock::now();
    // A deadline already passed skips the poll and gives TimedOut, even if bytes are waiting. With
    // no limit there is no poll at all, and the read waits as the descriptor does.
    auto ready = now < deadline ? wait_readable(fd, deadline - now) : IoResult<bool>(false);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return io_fail(IoErrorKind::TimedOut, "nothing to read in time");
  }
  return read_some(fd, buffer);
}

IoResult<> read_to_end(int fd, std::string& out) {
  std::array<std::byte, 16384> buffer;
  for (;;) {
    auto n = read_some(fd, buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

IoResult<std::size_t> write_now(int fd, std::span<const iovec> pieces) {
  return repeated([&] {
    msghdr message{};
    // sendmsg only reads the pieces; the cast is needed because msghdr has one non-const field for
    // both sending and receiving.
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK)
      return ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
    return n;
  });
}

IoResult<std::size_t> write_now(int fd, std::span<const std::byte> data) {
  return send_or_write(fd, data, MSG_DONTWAIT);
}

IoResult<> write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = send_or_write(fd, data, 0);
    if (!n) return std::unexpected(std::move(n.error()));
    // A write of zero bytes would leave `data` unchanged and the loop would never end, so it
    // counts as a failure.
    if (*n == 0) return io_fail(IoErrorKind::Other, "failed to write whole buffer");
    data = data.subspan(*n);
  }
  return {};
}

// Writes first and waits only when there is no room, so the deadline is checked only after a
// refused write. When this fails, part of the data may already have gone out.
IoResult<> write_all_until(int fd, std::span<const std::byte> data, Clock::time_point deadline) {
  while (!data.empty()) {
    auto n = write_now(fd, data);
    if (n && *n > 0) {
      data = data.subspan(*n);
      continue;
    }
    if (n) return std::unexpected(IoError::from_errno(EIO));
    if (!would_block(n.error())) return std::unexpected(std::move(n.error()));
    // Without this a full descriptor whose far side has gone would be tried
    // again for ever: the wait below returns at once on a hang-up.
    if (hung_up(fd)) return std::unexpected(IoError::from_errno(EIO));
    // Stays empty when there is no limit, which makes the wait below unbounded.
    Timeout left;
    if (deadline != Clock::time_point::max()) {
      const auto now = Clock::now();
      if (now >= deadline) return io_fail(IoErrorKind::TimedOut, "no room to write in time");
      left = deadline - now;
    }
    // The answer true or false is not needed: after a time-out the next round tries one more
    // write, then finds the deadline passed.
    if (auto ready = wait_writable(fd, left); !ready) return std::unexpected(ready.error());
  }
  return {};
}

IoResult<std::size_t> wait_any(std::span<pollfd> entries, Timeout timeout) {
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    std::optional<timespec> limit;
    // Worked out anew each round: a 100 ms wait interrupted after 30 ms goes on for 70 ms. The
    // clamp to zero matters because ppoll refuses a negative time.
    if (timeout) limit = to_timespec(std::max(deadline - Clock::now(), Clock::duration::zero()));
    const int rc = ::ppoll(entries.data(), entries.size(), limit ? &*limit : nullptr, nullptr);
    if (rc >= 0) return static_cast<std::size_t>(rc);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "poll"));
  }
}

IoResult<bool> wait_readable(int fd, Timeout timeout) { return wait_for(fd, POLLIN, timeout); }

IoResult<bool> wait_writable(int fd, Timeout timeout) { return wait_for(fd, POLLOUT, timeout); }

bool hung_up(int fd) {
  // No events are requested, since poll reports POLLHUP regardless. A failed poll counts as not
  // hung up.
  pollfd entry{fd, 0, 0};
  int rc = 0;
  while ((rc = ::poll(&entry, 1, 0)) < 0 && errno == EINTR) {
  }
  return rc > 0 && (entry.revents & POLLHUP) != 0;
}

std::optional<std::size_t> unread_by_peer(int fd) {
  int unread = 0;
  if (::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread < 0) return std::nullopt;
  return static_cast<std::size_t>(unread);
}

IoResult<> bound_transfers(int fd, Transfers which, std::chrono::microseconds bound) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
  // The bound is split for timeval: 1,500,000 µs becomes 1 s and 500,000 µs.
  const timeval limit{.tv_sec = static_cast<time_t>(seconds.count()),
                      .tv_usec = static_cast<suseconds_t>((bound - seconds).count())};
  // Each option is skipped only when the other direction alone was asked for, so Both sets the
  // two. If the second call fails, the first bound stays in force.
  for (const auto& [option, wanted] : {std::pair{SO_RCVTIMEO, which != Transfers::Sends},
                                       std::pair{SO_SNDTIMEO, which != Transfers::Receives}})
    if (wanted && ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0)
      return std::unexpected(IoError::last_os_error());
  return {};
}

bool would_block(const IoError& error) {
  return error.os_errno == EAGAIN || error.os_errno == EWOULDBLOCK;
}

}  // namespace mox::platform::fd_io
