#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "mox/platform/io_error.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/transport_hello.hpp"

// Pipes whose connections carry a few small frames each, as the daemon's seed
// pipe ("ping") and its hubs (one notice) do. Every connection of such a pipe
// is served on the one thread that serves the pipe, so that no number of
// peers costs a thread, and running out of threads refuses none of them.
namespace mox::wire::small_pipe {

// The largest frame read, the hello included: a hello, a ping and a clear
// notice (an endpoint id and the name of a shell's folder) take a few hundred
// bytes at most.
inline constexpr std::uint32_t kMaxFrameLen = 4096;
// The launcher's probes and the notices of closing shells are over at once:
// no caller keeps more than a few open, and a flood keeps few descriptors
// from the broker's sessions.
inline constexpr std::size_t kMaxConnections = 64;
// Those callers send each frame right after the last: a connection that then
// goes quiet for this long holds a place of the cap for nothing.
inline constexpr std::chrono::milliseconds kIdleTimeout{2000};

struct Limits {
  std::uint32_t max_frame_len = kMaxFrameLen;
  std::size_t max_connections = kMaxConnections;
  // A connection that has not said hello by then is closed.
  std::chrono::milliseconds hello_timeout = transport::kHelloTimeout;
  // A connection that has said hello, and has not sent its next frame whole
  // within this time of its last one, is closed.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
};

// What one frame after the hello leads to.
struct Answer {
  // Written back at once; a peer that has no room left for it is closed.
  std::optional<frame::Envelope> reply{};
  // The connection is closed after this frame.
  bool last = false;
};
using Handler = std::function<Answer(const frame::Envelope&)>;

// Serves `listener` on the calling thread. A connection says hello as a brain
// within the hello time-out; every later frame goes to `handler`, each within
// the idle time-out of the one before. At its first fault a connection is
// closed unanswered: a refused hello, a frame that is no envelope, a declared
// length above the bound (its body is never read), a frame late, its end. At
// the cap, the connection that has waited longest for its hello is closed to
// make room, so silent peers never lock a prober out; when all have said
// hello, the new one is closed, and peers that hang after their hello give
// their places back within the idle time-out. After an accept error that passes, the
// listener rests for local_socket::kAcceptPause while the connections are
// served on. Returns the first accept error that does not pass, such as every
// accept once the listener is shut down.
platform::IoError serve(const platform::local_socket::Listener& listener, const Handler& handler,
                        const Limits& limits = {});

}  // namespace mox::wire::small_pipe
