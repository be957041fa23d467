#include "conn_writer.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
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

// One call's frames, and where its writer has got to in them.
struct ConnWriter::Writing {
  std::vector<std::string_view> frames;
  const StillWanted* still_wanted = nullptr;
  const SentHook* on_sent = nullptr;
  std::size_t whole = 0;
  // Bytes of frames[whole] already written.
  std::size_t sent_of_first = 0;

  bool between_frames() const { return sent_of_first == 0; }
  bool wanted() const { return !still_wanted || (*still_wanted)(); }
};

namespace {

std::vector<std::string_view> views_of(std::span<const FrameBytes> frames) {
  std::vector<std::string_view> views;
  views.reserve(frames.size());
  for (const auto& frame : frames) views.emplace_back(*frame);
  return views;
}

}  // namespace

ConnWriter::ConnWriter(platform::local_socket::Stream stream, std::chrono::milliseconds stall_limit)
    : stream_(std::move(stream)), stall_limit_(stall_limit), progress_(Clock::now()) {}

IoResult<> ConnWriter::write_envelope(const frame::Envelope& envelope) {
  auto bytes = codec::encode_frame(envelope);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_frame(*bytes);
}

IoResult<> ConnWriter::write_frame(const std::string& bytes) {
  Writing writing{.frames = {bytes}};
  auto written = write_in_turns(writing);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

IoResult<> ConnWriter::write_frames(std::span<const FrameBytes> frames, std::size_t& whole) {
  Writing writing{.frames = views_of(frames)};
  auto written = write_in_turns(writing);
  whole = writing.whole;
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

IoResult<bool> ConnWriter::write_frames_if(std::span<const FrameBytes> frames, std::size_t& whole,
                                           const StillWanted& still_wanted,
                                           const SentHook& on_sent) {
  Writing writing{.frames = views_of(frames), .still_wanted = &still_wanted, .on_sent = &on_sent};
  auto written = write_in_turns(writing);
  whole = writing.whole;
  return written;
}

bool ConnWriter::take_turn(const Writing& writing, std::optional<WriterTurn>& turn) {
  turn.reset();
  const auto ticket = line_.join(writing.still_wanted, kLookEvery);
  if (ticket) turn.emplace(line_, *ticket);
  return ticket.has_value();
}

IoResult<bool> ConnWriter::write_in_turns(Writing& writing) {
  std::optional<WriterTurn> turn;
  if (!take_turn(writing, turn)) return false;
  bool wrote_in_turn = false;
  // The socket was full after a write of this turn: the frame on its way is
  // finished, and at its end the others of the line go first.
  bool filled = false;
  while (writing.whole < writing.frames.size()) {
    if (broken()) return platform::io_fail(platform::IoErrorKind::Other, "connection is broken");
    const bool wanted = writing.wanted();
    if (writing.between_frames()) {
      if (!wanted) return false;
      if (filled && line_.others_waiting()) {
        if (!take_turn(writing, turn)) return false;
        wrote_in_turn = false;
      }
      filled = false;
    }
    // Unwanted now, or at the end of its turn, a writer finishes the frame on
    // its way and writes nothing after it.
    auto sent = send_some(writing, wanted && !filled ? kMaxIov : 1);
    if (sent) {
      wrote_in_turn = true;
      continue;
    }
    if (!fd_io::would_block(sent.error())) return std::unexpected(broke(std::move(sent.error())));
    if (wrote_in_turn) filled = true;
    if (writing.between_frames() && filled && line_.others_waiting()) continue;
    auto waited = wait_for_room(writing);
    if (!waited) return std::unexpected(std::move(waited.error()));
    if (*waited == Waited::Unwanted) return false;
  }
  return true;
}

IoResult<std::size_t> ConnWriter::send_some(Writing& writing, std::size_t most_frames) {
  std::array<iovec, kMaxIov> iov{};
  std::size_t count = 0;
  for (std::size_t i = writing.whole;
       i < writing.frames.size() && count < std::min(most_frames, iov.size()); ++i, ++count) {
    const std::size_t skip = i == writing.whole ? writing.sent_of_first : 0;
    iov[count] =
        iovec{const_cast<char*>(writing.frames[i].data() + skip), writing.frames[i].size() - skip};
  }
  auto sent = fd_io::write_now(stream_.fd(), std::span(iov.data(), count));
  if (!sent) return sent;
  const std::size_t whole_before = writing.whole;
  for (std::size_t left = *sent;;) {
    const std::size_t rest = writing.frames[writing.whole].size() - writing.sent_of_first;
    if (left < rest) {
      writing.sent_of_first += left;
      break;
    }
    left -= rest;
    writing.sent_of_first = 0;
    if (++writing.whole == writing.frames.size()) break;
  }
  // Nothing taken, and no empty frame passed: the socket has closed.
  if (*sent == 0 && writing.whole == whole_before)
    return std::unexpected(platform::IoError::from_errno(EPIPE));
  if (*sent > 0) progress_.note(Clock::now());
  if (writing.on_sent) (*writing.on_sent)(writing.whole);
  return sent;
}

IoResult<ConnWriter::Waited> ConnWriter::wait_for_room(const Writing& writing) {
  const int fd = stream_.fd();
  std::optional<std::size_t> unread = fd_io::unread_by_peer(fd);
  for (;;) {
    auto room = fd_io::wait_writable(fd, kLookEvery);
    if (!room) {
      ::shutdown(fd, SHUT_RDWR);
      return std::unexpected(broke(std::move(room.error())));
    }
    if (*room) return Waited::Room;
    // The socket says it has room only once most of it was read, but a peer
    // that reads slowly takes it a buffer at a time: what it takes is
    // progress, and may make room for more.
    const std::optional<std::size_t> now_unread = fd_io::unread_by_peer(fd);
    if (unread && now_unread && *now_unread < *unread) {
      progress_.note(Clock::now());
      return Waited::Room;
    }
    unread = now_unread;
    if (writing.between_frames()) {
      if (!writing.wanted()) return Waited::Unwanted;
    } else if (Clock::now() - progress_.last() >= stall_limit_) {
      ::shutdown(fd, SHUT_RDWR);
      return std::unexpected(
          broke(platform::IoError{platform::IoErrorKind::TimedOut, "peer stopped reading"}));
    }
  }
}

platform::IoError ConnWriter::broke(platform::IoError error) {
  broken_.store(true, std::memory_order_release);
  return error;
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
