#include "conn_writer.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/msg.hpp"

namespace mox::broker {

namespace frame = wire::frame;
namespace codec = wire::codec;
namespace msg = wire::msg;
namespace fd_io = platform::fd_io;

namespace {

// Frames handed to one sendmsg at most; the rest go in the next call.
constexpr std::size_t kMaxIov = 64;

}  // namespace

FrameBytes encode_frame(const frame::Envelope& envelope) {
  auto bytes = codec::encode_frame(envelope);
  if (!bytes)
    platform::fatal(fmt::format("{} frame encodes: {}", envelope.kind, bytes.error().message));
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
  platform::LockGuard lock(mutex_);
  std::size_t whole = 0;
  const std::string_view frame = bytes;
  return write_locked(std::span(&frame, 1), whole);
}

IoResult<> ConnWriter::write_frames(std::span<const FrameBytes> frames, std::size_t& whole) {
  const std::vector<std::string_view> views = views_of(frames);
  platform::LockGuard lock(mutex_);
  return write_locked(views, whole);
}

std::vector<std::string_view> ConnWriter::views_of(std::span<const FrameBytes> frames) {
  std::vector<std::string_view> views;
  views.reserve(frames.size());
  for (const auto& frame : frames) views.emplace_back(*frame);
  return views;
}

IoResult<> ConnWriter::write_locked(std::span<const std::string_view> frames, std::size_t& whole,
                                    const SentHook* on_sent) {
  whole = 0;
  if (broken()) return platform::io_fail(platform::IoErrorKind::Other, "connection is broken");
  const int fd = stream_.fd();
  std::array<iovec, kMaxIov> iov{};
  std::size_t sent_of_first = 0;  // bytes of frames[whole] already written
  while (whole < frames.size()) {
    std::size_t count = 0;
    for (std::size_t i = whole; i < frames.size() && count < iov.size(); ++i, ++count) {
      const std::size_t skip = i == whole ? sent_of_first : 0;
      iov[count] = iovec{const_cast<char*>(frames[i].data() + skip), frames[i].size() - skip};
    }
    auto sent = fd_io::write_now(fd, std::span(iov.data(), count));
    if (sent && *sent > 0) {
      auto left = *sent;
      while (whole < frames.size() && left >= frames[whole].size() - sent_of_first) {
        left -= frames[whole].size() - sent_of_first;
        sent_of_first = 0;
        ++whole;
      }
      sent_of_first += left;
      if (on_sent) (*on_sent)(whole);
      continue;
    }
    if (sent && frames[whole].size() == sent_of_first) {
      ++whole;  // an empty frame
      sent_of_first = 0;
      continue;
    }
    if (!sent && fd_io::would_block(sent.error())) {
      const bool halfway = sent_of_first > 0;
      auto room = fd_io::wait_writable(fd, halfway ? fd_io::Timeout(stall_limit_) : std::nullopt);
      if (!room || !*room) {
        broken_.store(true, std::memory_order_release);
        ::shutdown(fd, SHUT_RDWR);
        return platform::io_fail(platform::IoErrorKind::TimedOut, "peer stopped reading");
      }
      continue;
    }
    broken_.store(true, std::memory_order_release);
    return std::unexpected(sent ? platform::IoError::from_errno(EPIPE) : std::move(sent.error()));
  }
  return {};
}

void ConnWriter::shut_down() const { ::shutdown(stream_.fd(), SHUT_RDWR); }

void send_envelope(const ConnRef& conn, const frame::Envelope& envelope) {
  // A reply that cannot be written has no other way to its peer.
  (void)conn->write_envelope(envelope);
}

void send_error(const ConnRef& conn, std::string message) {
  send_envelope(conn, msg::envelope_of(msg::kind::error, msg::ErrorEvent{std::move(message)}));
}

}  // namespace mox::broker
