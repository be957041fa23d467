#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mox/net/async_condition.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

// The streams of the in-process transport, and bare pairs of stream ends such as
// the network host's loopback streams.
namespace mox::net::inproc {

struct StreamPipes;

// What one connection, or one bare pair of stream ends, shares: a single
// mutex and condition for every stream on it, so there is no lock order.
struct Link {
  virtual ~Link() = default;
  // The opener of `stream` sent its first byte or its end: the peer may see
  // the stream now.
  virtual void announce(std::shared_ptr<StreamPipes> stream) MOX_REQUIRES(mutex) { (void)stream; }

  platform::Mutex mutex;
  async::AsyncCondition changed;
  // What the streams report once the link is gone.
  std::optional<std::string> closed MOX_GUARDED_BY(mutex);
};

// One direction of a stream.
struct Pipe {
  std::deque<std::uint8_t> data;
  bool finished = false;  // the writer sent the end
  bool reset = false;     // the writer dropped its half without finishing
  bool stopped = false;   // the reader dropped its half
};

// Direction 0 carries the opener's bytes, direction 1 the other end's.
struct StreamPipes : std::enable_shared_from_this<StreamPipes> {
  // `opener_side`, of a connection: the side that opened the stream.
  StreamPipes(std::shared_ptr<Link> link, std::size_t window, int opener_side = 0)
      : link(std::move(link)), window(window), opener_side(opener_side) {}

  const std::shared_ptr<Link> link;
  const std::size_t window;
  const int opener_side;
  std::array<Pipe, 2> pipes MOX_GUARDED_BY(link->mutex);
  bool announced MOX_GUARDED_BY(link->mutex) = false;
};

// The halves of one end: end 0 is the opener's, end 1 the other's.
endpoint::BiStream stream_end(std::shared_ptr<StreamPipes> stream, int end);

// Two ends of one stream with nothing behind them: what one end sends the
// other receives. `window` bytes are buffered in each direction.
std::pair<endpoint::BiStream, endpoint::BiStream> stream_pair(std::size_t window);

}  // namespace mox::net::inproc
