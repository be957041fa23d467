#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mox/platform/io_error.hpp"

// Reading, writing and waiting on descriptors: sockets, pipes, ptys and files
// alike. This is the one place that repeats interrupted calls (EINTR) and
// waits in poll. Writes never raise SIGPIPE: on a socket a closed peer comes
// back as an error.
namespace mox::platform::fd_io {

using Clock = std::chrono::steady_clock;
// How long a wait may take; none: no limit.
using Timeout = std::optional<std::chrono::nanoseconds>;

// One read of what is there, up to the buffer's size; 0 at the end. On a
// non-blocking descriptor with nothing to read it fails with EAGAIN
// (`would_block`).
[[nodiscard]] IoResult<std::size_t> read_some(int fd, std::span<std::byte> buffer);
// The same without waiting, also on a blocking socket.
[[nodiscard]] IoResult<std::size_t> read_now(int fd, std::span<std::byte> buffer);
// Fills the buffer; UnexpectedEof when the stream ends first.
[[nodiscard]] IoResult<> read_exact(int fd, std::span<std::byte> buffer);
// One read of what is there, waiting for it until `deadline` (time_point::max():
// no limit); TimedOut once it has passed.
[[nodiscard]] IoResult<std::size_t> read_some_until(int fd, std::span<std::byte> buffer,
                                                    Clock::time_point deadline);
// Appends everything up to the end to `out`; what came before a failure stays in it.
[[nodiscard]] IoResult<> read_to_end(int fd, std::string& out);

// One write of the pieces, in order, of as much as goes without waiting, also
// on a blocking socket; EAGAIN (`would_block`) when nothing went.
[[nodiscard]] IoResult<std::size_t> write_now(int fd, std::span<const iovec> pieces);
[[nodiscard]] IoResult<std::size_t> write_now(int fd, std::span<const std::byte> data);
// All of `data`, waiting as the descriptor does.
[[nodiscard]] IoResult<> write_all(int fd, std::span<const std::byte> data);
// All of `data`, waiting for room until `deadline` (time_point::max(): no
// limit); TimedOut once it has passed. A descriptor whose far side has hung
// up fails with EIO instead of being retried for ever.
[[nodiscard]] IoResult<> write_all_until(int fd, std::span<const std::byte> data,
                                         Clock::time_point deadline);

// Until `fd` can be read, or its far side has hung up, or it has failed: then
// true; false once `timeout` has passed.
[[nodiscard]] IoResult<bool> wait_readable(int fd, Timeout timeout = std::nullopt);
// The same for room to write.
[[nodiscard]] IoResult<bool> wait_writable(int fd, Timeout timeout = std::nullopt);
// Until one of `entries` has an event (its `revents` set), or `timeout` has
// passed; the number of entries with events, 0 at the time-out.
[[nodiscard]] IoResult<std::size_t> wait_any(std::span<pollfd> entries, Timeout timeout);
// True once every holder of the far side has closed it; never waits.
bool hung_up(int fd);
// Bytes written to stream socket `fd` that its peer has not read yet, as the
// kernel accounts them (a local socket frees them a buffer at a time); none
// where the descriptor cannot tell.
std::optional<std::size_t> unread_by_peer(int fd);

// Which blocking transfers of a socket a time-out bounds.
enum class Transfers { Receives, Sends, Both };
// From now on blocking receives, sends or both on socket `fd` give up after
// `bound` with EAGAIN (`would_block`). The socket refuses a bound it cannot
// keep (a negative one), and this fails then.
[[nodiscard]] IoResult<> bound_transfers(int fd, Transfers which, std::chrono::microseconds bound);

// The error of a descriptor that had nothing to give or no room, now.
bool would_block(const IoError& error);

inline std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text));
}

}  // namespace mox::platform::fd_io
