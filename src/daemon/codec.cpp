/*
 * Moves envelopes over a file descriptor as frames: a 4-byte big-endian length, then that many
 * bytes of compact JSON. Reading and writing both rest on loops that carry on after partial
 * transfers and signals, and both refuse a body above MAX_FRAME_LEN. No state is kept between
 * calls and no lock is taken, so the callers see to it that one thread at a time reads, or writes,
 * a given descriptor.
 */
#include "mox/daemon/codec.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace mox::daemon::codec {
namespace {

using platform::io_fail;
using platform::IoError;
using platform::IoErrorKind;

std::unexpected<IoError> too_large(std::uint64_t len) {
  return io_fail(IoErrorKind::InvalidData, fmt::format("frame too large: {} bytes", len));
}

// One write; sockets first, so that a pipe or file falls back to write(2).
ssize_t write_some(int fd, const std::uint8_t* data, std::size_t len) {
  // MSG_NOSIGNAL makes a socket whose peer has gone fail with EPIPE instead of raising SIGPIPE.
  const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) return ::write(fd, data, len);
  return n;
}

}  // namespace

// An empty buffer succeeds without a read. End of file gives UnexpectedEof whether or not some
// bytes came first, so a peer that closes between two frames looks the same as one that closes
// inside a frame.
IoResult<> read_exact(int fd, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    } else if (errno != EINTR) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  return {};
}

IoResult<> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write_some(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return io_fail(IoErrorKind::Other, "failed to write whole buffer");
    } else if (errno != EINTR) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  return {};
}

IoResult<frame::Envelope> read_frame(int fd) {
  std::array<std::uint8_t, 4> head{};
  if (auto r = read_exact(fd, head); !r) return std::unexpected(std::move(r.error()));
  // Most significant byte first: 00 00 01 02 is 256 + 2 = 258 bytes. Each byte is widened before
  // its shift, so a high bit in the first one cannot overflow a signed int.
  const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Checked before the allocation, since the prefix alone could ask for almost 4 GiB. The body
  // stays unread, so the stream is no longer at the start of a frame after this error.
  if (len > MAX_FRAME_LEN) return too_large(len);

  std::string body(len, '\0');
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
  if (auto r = read_exact(fd, bytes); !r) return std::unexpected(std::move(r.error()));

  // Read from the raw top-level entries, so a repeated envelope key is refused
  // rather than folded.
  auto doc = record::json::parse_document(body);
  if (!doc) return io_fail(IoErrorKind::InvalidData, std::move(doc.error().message));
  auto envelope = record::read<frame::Envelope>(*doc);
  if (!envelope) return io_fail(IoErrorKind::InvalidData, std::move(envelope.error().message));
  return std::move(*envelope);
}

IoResult<std::string> encode_frame(const frame::Envelope& envelope) {
  const std::string body = record::json::dump_compact(record::to_json(envelope));
  // The bound that read_frame applies, so a frame encoded here is never refused there for its
  // size. It also keeps the cast to 32 bits below from losing anything.
  if (body.size() > MAX_FRAME_LEN) return too_large(body.size());
  const auto len = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xFF);
  out += body;
  return out;
}

IoResult<> write_frame(int fd, const frame::Envelope& envelope) {
  // Encoded in full first: an envelope that is too large fails before a byte is written, and the
  // stream stays usable.
  auto bytes = encode_frame(envelope);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto all = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // The length, then the body; nothing is buffered in the process, so there
  // is nothing to flush.
  if (auto r = write_all(fd, all.first(4)); !r) return r;
  return write_all(fd, all.subspan(4));
}

}  // namespace mox::daemon::codec
