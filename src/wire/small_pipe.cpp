#include "mox/wire/small_pipe.hpp"

#include <poll.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/platform/fd_io.hpp"
#include "mox/wire/codec.hpp"

namespace mox::wire::small_pipe {
namespace {

namespace fd_io = platform::fd_io;
namespace local_socket = platform::local_socket;
using Clock = fd_io::Clock;

struct Peer {
  local_socket::Stream stream;
  // When the next frame (the hello first) must be whole.
  Clock::time_point deadline;
  bool greeted = false;
  bool closing = false;
  // The start of a frame not yet whole; never more than one frame's room.
  std::string unread{};
};

// A peer that leaves its answers unread is not waited for: the thread serves
// every other peer too.
bool write_whole(const Peer& peer, const frame::Envelope& envelope) {
  auto bytes = codec::encode_frame(envelope);
  if (!bytes) return false;
  auto written = fd_io::write_now(peer.stream.fd(), fd_io::bytes_of(*bytes));
  return written && *written == bytes->size();
}

class Server {
 public:
  Server(const local_socket::Listener& listener, const Handler& handler, const Limits& limits)
      : listener_(listener), handler_(handler), limits_(limits) {}

  platform::IoError run() {
    for (;;) {
      const auto now = Clock::now();
      for (auto& peer : peers_) judge_deadline(peer, now);
      drop_closing();
      const bool accepting = now >= accept_rests_until_;
      std::vector<pollfd> entries;
      for (const auto& peer : peers_) entries.push_back({peer.stream.fd(), POLLIN, 0});
      if (accepting) entries.push_back({listener_.fd(), POLLIN, 0});
      if (auto woken = fd_io::wait_any(entries, time_to_wake(now, accepting)); !woken)
        return std::move(woken.error());
      for (std::size_t i = 0; i < peers_.size(); ++i)
        if (entries[i].revents != 0) read_from(peers_[i]);
      drop_closing();
      if (accepting && entries.back().revents != 0)
        if (auto failed = admit_next()) return std::move(*failed);
    }
  }

 private:
  // The nearest deadline of a peer, or the end of the listener's rest; none: no limit.
  fd_io::Timeout time_to_wake(Clock::time_point now, bool accepting) const {
    auto wake = accepting ? Clock::time_point::max() : accept_rests_until_;
    for (const auto& peer : peers_) wake = std::min(wake, peer.deadline);
    if (wake == Clock::time_point::max()) return std::nullopt;
    return std::max(wake - now, Clock::duration::zero());
  }

  std::optional<platform::IoError> admit_next() {
    auto peer = listener_.accept_now();
    if (!peer) {
      if (!local_socket::accept_error_passes(peer.error())) return std::move(peer.error());
      accept_rests_until_ = Clock::now() + local_socket::kAcceptPause;
      return std::nullopt;
    }
    // A newcomer refused for the cap is closed as it goes out of scope.
    if (!*peer || !make_room()) return std::nullopt;
    peers_.push_back(Peer{std::move(**peer), Clock::now() + limits_.hello_timeout});
    // A peer that wrote its hello before it was accepted is greeted before a
    // later accept could push it out.
    read_from(peers_.back());
    drop_closing();
    return std::nullopt;
  }

  // Whether one more peer may join, once the peer that has waited longest for
  // its hello has been closed when the cap is reached. Peers are in the order
  // they were accepted.
  bool make_room() {
    if (peers_.size() < limits_.max_connections) return true;
    auto silent = std::ranges::find_if(peers_, [](const Peer& peer) { return !peer.greeted; });
    if (silent == peers_.end()) return false;
    peers_.erase(silent);
    return true;
  }

  // The thread may come back late, from a handler slow to answer another
  // peer: what the peer sent meanwhile is read before it counts as late.
  void judge_deadline(Peer& peer, Clock::time_point now) {
    if (now < peer.deadline) return;
    read_from(peer);
    if (now >= peer.deadline) peer.closing = true;
  }

  // One read of what has come, so that a peer that never stops writing holds
  // up no other.
  void read_from(Peer& peer) {
    const std::size_t held = peer.unread.size();
    peer.unread.resize(4 + std::size_t{limits_.max_frame_len});
    auto read = fd_io::read_now(peer.stream.fd(),
                                std::as_writable_bytes(std::span(peer.unread)).subspan(held));
    peer.unread.resize(held + (read ? *read : 0));
    if (!read) {
      if (!fd_io::would_block(read.error())) peer.closing = true;
      return;
    }
    if (*read == 0) {
      peer.closing = true;
      return;
    }
    take_frames(peer);
  }

  void take_frames(Peer& peer) {
    std::size_t taken = 0;
    while (!peer.closing) {
      auto frame =
          codec::buffered_frame(std::string_view(peer.unread).substr(taken), limits_.max_frame_len);
      if (!frame) {
        peer.closing = true;
        break;
      }
      if (!*frame) break;
      taken += (*frame)->size;
      peer.deadline = Clock::now() + limits_.idle_timeout;
      answer(peer, (*frame)->envelope);
    }
    peer.unread.erase(0, taken);
  }

  void answer(Peer& peer, const frame::Envelope& envelope) {
    if (!peer.greeted) {
      peer.greeted = transport::check_hello(envelope, frame::Role::Brain).has_value();
      peer.closing = !peer.greeted;
      return;
    }
    const Answer answer = handler_(envelope);
    if (answer.reply && !write_whole(peer, *answer.reply)) peer.closing = true;
    if (answer.last) peer.closing = true;
  }

  void drop_closing() {
    std::erase_if(peers_, [](const Peer& peer) { return peer.closing; });
  }

  const local_socket::Listener& listener_;
  const Handler& handler_;
  const Limits limits_;
  std::vector<Peer> peers_;
  Clock::time_point accept_rests_until_{};
};

}  // namespace

platform::IoError serve(const local_socket::Listener& listener, const Handler& handler,
                        const Limits& limits) {
  return Server(listener, handler, limits).run();
}

}  // namespace mox::wire::small_pipe
