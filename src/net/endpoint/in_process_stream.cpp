/*
 * Carries two-way byte streams between two ends in one process, over a pair of bounded pipes. End
 * e writes into pipes[e] and reads from pipes[1 - e], so one end's sender and the other end's
 * receiver meet in the same pipe. The link's mutex guards the pipes, and its one condition wakes
 * readers and writers alike, so a waiting task rechecks its own predicate after each change. A
 * writer waits while its pipe is full and a reader while its pipe is empty; a closed link ends
 * both waits with an error.
 */
#include "mox/net/in_process_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::net::inproc {

namespace {

using endpoint::Bytes;
using platform::io_fail;
using platform::IoErrorKind;
using platform::IoResult;

// The link must already be closed: the reason is read from link.closed without a check.
[[nodiscard]] IoResult<> link_gone(const Link& link) MOX_REQUIRES(link.mutex) {
  return io_fail(IoErrorKind::Other, *link.closed);
}

class PipeSend final : public endpoint::SendStream {
 public:
  PipeSend(std::shared_ptr<StreamPipes> stream, int end) : stream_(std::move(stream)), end_(end) {}

  // Dropping the sender before finish() resets the stream, so the reader gets an error and cannot
  // take a cut-off message for a whole one.
  ~PipeSend() override {
    platform::LockGuard lock(stream_->link->mutex);
    auto& pipe = own_pipe();
    if (pipe.finished) return;
    pipe.reset = true;
    stream_->link->changed.notify_all(stream_->link->mutex);
  }

  [[nodiscard]] async::Task<IoResult<>> write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t written = 0;
    // Each pass copies what fits, then waits for room. With a window of 8 and 20 bytes to send,
    // the first pass writes 8; after the reader takes 5, the next writes 5 and 7 remain.
    for (;;) {
      {
        // The lock ends with this block because the wait below takes the same mutex itself.
        platform::LockGuard lock(stream_->link->mutex);
        // Checked on every pass, since the wait also ends when the link closes or the reader
        // stops.
        if (auto refused = refusal()) co_return *refused;
        auto& pipe = own_pipe();
        // The min keeps the subtraction from wrapping should the pipe ever hold more than the
        // window.
        const std::size_t room = stream_->window - std::min(stream_->window, pipe.data.size());
        const std::size_t n = std::min(room, bytes.size() - written);
        pipe.data.insert(pipe.data.end(), bytes.begin() + written, bytes.begin() + written + n);
        written += n;
        if (n > 0) {
          announce();
          stream_->link->changed.notify_all(stream_->link->mutex);
        }
        // An empty write succeeds here on the first pass, neither announcing the stream nor waking
        // anyone.
        if (written == bytes.size()) co_return IoResult<>{};
      }
      co_await stream_->link->changed.wait(stream_->link->mutex,
                                           [&]() MOX_REQUIRES(stream_->link->mutex) {
                                             return stream_->link->closed || own_pipe().stopped ||
                                                    own_pipe().data.size() < stream_->window;
                                           });
    }
  }

  [[nodiscard]] async::Task<IoResult<>> finish() override {
    platform::LockGuard lock(stream_->link->mutex);
    if (auto refused = refusal()) co_return *refused;
    // Bytes still in the pipe stay readable; the reader sees the end only after taking them.
    own_pipe().finished = true;
    announce();
    stream_->link->changed.notify_all(stream_->link->mutex);
    co_return IoResult<>{};
  }

 private:
  Pipe& own_pipe() MOX_REQUIRES(stream_->link->mutex) { return stream_->pipes[end_]; }

  // Why nothing more may be sent.
  std::optional<IoResult<>> refusal() MOX_REQUIRES(stream_->link->mutex) {
    if (stream_->link->closed) return link_gone(*stream_->link);
    if (own_pipe().finished) return io_fail(IoErrorKind::Other, "stream already finished");
    if (own_pipe().stopped) return io_fail(IoErrorKind::Other, "stream stopped by peer");
    return std::nullopt;
  }

  // Tells the link of the stream once, when end 0 first sends bytes or finishes. End 1 never
  // announces.
  void announce() MOX_REQUIRES(stream_->link->mutex) {
    if (end_ != 0 || stream_->announced) return;
    stream_->announced = true;
    stream_->link->announce(stream_);
  }

  const std::shared_ptr<StreamPipes> stream_;
  const int end_;
};

class PipeRecv final : public endpoint::RecvStream {
 public:
  PipeRecv(std::shared_ptr<StreamPipes> stream, int end) : stream_(std::move(stream)), end_(end) {}

  // Dropping the receiver discards unread bytes and makes the peer's later writes fail. The
  // notification frees a writer that is waiting for room.
  ~PipeRecv() override {
    platform::LockGuard lock(stream_->link->mutex);
    auto& pipe = peer_pipe();
    pipe.stopped = true;
    pipe.data.clear();
    stream_->link->changed.notify_all(stream_->link->mutex);
  }

  [[nodiscard]] async::Task<IoResult<std::optional<Bytes>>> read_chunk(std::size_t max) override {
    co_await stream_->link->changed.wait(
        stream_->link->mutex, [&]() MOX_REQUIRES(stream_->link->mutex) {
          const auto& pipe = peer_pipe();
          return stream_->link->closed || pipe.reset || pipe.finished || !pipe.data.empty();
        });
    // The wait returns without the mutex, so the state is locked and examined afresh.
    platform::LockGuard lock(stream_->link->mutex);
    auto& pipe = peer_pipe();
    // Closure and reset are tested before the data, so bytes still buffered are not delivered
    // after either.
    if (stream_->link->closed) co_return std::unexpected(link_gone(*stream_->link).error());
    if (pipe.reset) co_return io_fail(IoErrorKind::Other, "stream reset by peer");
    // With a single reader, an empty pipe at this point means that the sender finished; none marks
    // the end of the stream.
    if (pipe.data.empty()) co_return std::optional<Bytes>{};
    const std::size_t n = std::min(max, pipe.data.size());
    Bytes chunk(pipe.data.begin(), pipe.data.begin() + n);
    pipe.data.erase(pipe.data.begin(), pipe.data.begin() + n);
    // Taking bytes makes room, which a blocked writer may be waiting for.
    stream_->link->changed.notify_all(stream_->link->mutex);
    co_return std::optional<Bytes>(std::move(chunk));
  }

  // Collects chunks until n bytes are there, asking only for the remainder so that later bytes
  // stay in the pipe. Zero returns at once without waiting. On an error or an early end, the bytes
  // already taken are lost to the caller.
  [[nodiscard]] async::Task<IoResult<Bytes>> read_exact(std::size_t n) override {
    Bytes out;
    while (out.size() < n) {
      auto chunk = co_await read_chunk(n - out.size());
      if (!chunk) co_return std::unexpected(std::move(chunk.error()));
      if (!*chunk)
        co_return io_fail(IoErrorKind::UnexpectedEof,
                          fmt::format("stream ended after {} of {} bytes", out.size(), n));
      out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
    }
    co_return out;
  }

 private:
  Pipe& peer_pipe() MOX_REQUIRES(stream_->link->mutex) { return stream_->pipes[1 - end_]; }

  const std::shared_ptr<StreamPipes> stream_;
  const int end_;
};

}  // namespace

// Both halves share ownership of the pipes, so either may be dropped or moved away on its own.
endpoint::BiStream stream_end(std::shared_ptr<StreamPipes> stream, int end) {
  return {std::make_unique<PipeSend>(stream, end), std::make_unique<PipeRecv>(stream, end)};
}

// The window bounds each direction separately, as each pipe's size is compared with it alone.
std::pair<endpoint::BiStream, endpoint::BiStream> stream_pair(std::size_t window) {
  auto stream = std::make_shared<StreamPipes>(std::make_shared<Link>(), window);
  {
    // Nobody else holds the pair yet; the lock is for the analysis.
    platform::LockGuard lock(stream->link->mutex);
    // Marked as announced beforehand, so end 0's first write does not offer the stream to the
    // link: both ends are handed out here.
    stream->announced = true;
  }
  return {stream_end(stream, 0), stream_end(stream, 1)};
}

}  // namespace mox::net::inproc
