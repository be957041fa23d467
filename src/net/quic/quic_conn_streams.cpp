/*
 * Moves stream data between callers and ngtcp2 through a StreamBuffers that both halves of a
 * stream share. Opens, writes, finishes and reads go through run_on so that their ngtcp2 calls
 * happen on executor_, and the drops post there for the same reason; accepting only takes from a
 * queue under mutex_. Waits are on changed_, and their predicates also test for a close or a
 * stream error, so a waiter is not left behind by a failure.
 */
#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>

#include "mox/net/run_on.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "quic_conn.hpp"

// The connection's stream I/O: opening and accepting streams, and the
// writes, finishes and reads of their halves.
namespace mox::net::quic {

using endpoint::BiStream;
using endpoint::Bytes;
using platform::io_fail;
using platform::IoErrorKind;
using platform::IoResult;

namespace {

constexpr std::size_t kSendQueue = 1 << 20;  // queued unacknowledged bytes per stream
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

// Gathers up to max bytes from the inbox; inbox_head counts the bytes of the front piece already
// taken and returns to 0 when that piece goes. With pieces of 3 and 5 bytes, take(4) moves the
// first, copies 1 byte of the second and leaves inbox_head at 1; the next take(4) copies the other
// 4 and pops it.
Bytes StreamBuffers::take(std::size_t max) {
  Bytes out;
  while (!inbox.empty() && out.size() < max) {
    auto& front = inbox.front();
    const std::size_t n = std::min(max - out.size(), front.size() - inbox_head);
    if (out.empty() && inbox_head == 0 && n == front.size()) {
      out = std::move(front);  // a whole piece goes without a copy
      inbox.pop_front();
      continue;
    }
    out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(inbox_head),
               front.begin() + static_cast<std::ptrdiff_t>(inbox_head + n));
    inbox_head += n;
    if (inbox_head == front.size()) {
      inbox.pop_front();
      inbox_head = 0;
    }
  }
  return out;
}

async::Task<IoResult<BiStream>> QuicConn::open_bi() {
  return async::run_on(executor_, open_bi_here());
}

async::Task<IoResult<BiStream>> QuicConn::open_bi_here() {
  for (;;) {
    {
      platform::LockGuard lock(mutex_);
      if (close_reason_) co_return io_fail(IoErrorKind::Other, close_reason_->to_string());
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
    if (rv == 0) {
      auto stream = std::make_shared<StreamBuffers>();
      stream->id = id;
      {
        platform::LockGuard lock(mutex_);
        streams_[id] = stream;
      }
      co_return halves(stream);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return io_fail(IoErrorKind::Other, fmt::format("quic: {}", ngtcp2_strerror(rv)));
    }
    // The peer's stream limit is used up. Wait until it grants more or the connection closes, then
    // go round again: the top of the loop reports a close, and another opener may have taken the
    // new slot first.
    const std::uint64_t left = ngtcp2_conn_get_streams_bidi_left(conn_.get());
    co_await changed_.wait(mutex_, [this, left]() MOX_REQUIRES(mutex_) {
      return close_reason_ || ngtcp2_conn_get_streams_bidi_left(conn_.get()) > left;
    });
  }
}

async::Task<IoResult<BiStream>> QuicConn::accept_bi() {
  co_await changed_.wait(
      mutex_, [this]() MOX_REQUIRES(mutex_) { return !incoming_.empty() || close_reason_; });
  platform::UniqueLock lock(mutex_);
  // The queue is looked at before the close reason, so streams that arrived before a close are
  // still handed out.
  if (incoming_.empty()) co_return io_fail(IoErrorKind::Other, close_reason_->to_string());
  auto stream = incoming_.front();
  incoming_.pop_front();
  lock.unlock();
  co_return halves(stream);
}

async::Task<IoResult<>> QuicConn::write(std::shared_ptr<StreamBuffers> stream,
                                        std::span<const std::uint8_t> bytes) {
  return async::run_on(executor_, write_here(std::move(stream), bytes));
}

// The caller must keep bytes alive until the task ends, as each part is copied only when there is
// room for it. Success means queued, not acknowledged. Room is checked before the append, so up to
// kSendQueue - 1 + kChunk bytes can be outstanding. A write of 150,000 bytes goes as 65,536,
// 65,536 and 18,928.
async::Task<IoResult<>> QuicConn::write_here(std::shared_ptr<StreamBuffers> stream,
                                             std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    co_await changed_.wait(
        mutex_, [&] { return stream->send_error || stream->total - stream->base < kSendQueue; });
    if (stream->send_error) co_return io_fail(IoErrorKind::Other, *stream->send_error);
    if (stream->fin_wanted) co_return io_fail(IoErrorKind::Other, "stream already finished");
    const std::size_t size = std::min(bytes.size(), kChunk);
    stream->chunks.emplace_back(bytes.begin(), bytes.begin() + size);
    stream->total += size;
    bytes = bytes.subspan(size);
    flush();
  }
  co_return IoResult<>{};
}

async::Task<IoResult<>> QuicConn::finish(std::shared_ptr<StreamBuffers> stream) {
  return async::run_on(executor_, finish_here(std::move(stream)));
}

async::Task<IoResult<>> QuicConn::finish_here(std::shared_ptr<StreamBuffers> stream) {
  if (stream->fin_wanted) co_return io_fail(IoErrorKind::Other, "stream already finished");
  if (stream->send_error) co_return io_fail(IoErrorKind::Other, *stream->send_error);
  stream->fin_wanted = true;
  flush();
  co_return IoResult<>{};
}

async::Task<IoResult<std::optional<Bytes>>> QuicConn::read(std::shared_ptr<StreamBuffers> stream,
                                                           std::size_t max) {
  return async::run_on(executor_, read_here(std::move(stream), max));
}

async::Task<IoResult<std::optional<Bytes>>> QuicConn::read_here(
    std::shared_ptr<StreamBuffers> stream, std::size_t max) {
  co_await changed_.wait(
      mutex_, [&] { return !stream->inbox.empty() || stream->fin || stream->recv_error; });
  platform::UniqueLock lock(mutex_);
  // Buffered bytes go out first; the end (an empty optional) or the error shows only once the
  // inbox is empty.
  if (stream->inbox.empty()) {
    if (stream->fin) co_return std::optional<Bytes>{};
    co_return io_fail(IoErrorKind::Other, *stream->recv_error);
  }
  Bytes chunk = stream->take(max);
  const std::size_t size = chunk.size();
  lock.unlock();
  if (!is_closed()) {
    // Credit the peer with what the reader took.
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream->id, size);
    // The connection has a window of its own beside the stream's; left uncredited it would run out
    // and stall every stream.
    ngtcp2_conn_extend_max_offset(conn_.get(), size);
    flush();
  }
  co_return std::optional<Bytes>(std::move(chunk));
}

// Called from a destructor, which cannot wait and may run on another thread, so the work is posted
// with a reference that keeps the connection alive. A stream already finished is not reset, which
// would cut off data still queued.
void QuicConn::drop_send(std::shared_ptr<StreamBuffers> stream) {
  asio::post(executor_, [self = shared_from_this(), stream] {
    if (self->is_closed() || stream->fin_wanted || stream->send_error) return;
    stream->send_error = "stream reset";
    ngtcp2_conn_shutdown_stream_write(self->conn_.get(), stream->id, 0);
    self->flush();
  });
}

void QuicConn::drop_recv(std::shared_ptr<StreamBuffers> stream) {
  asio::post(executor_, [self = shared_from_this(), stream] {
    // Once the peer's end has arrived there is nothing left to stop.
    if (self->is_closed() || stream->fin) return;
    ngtcp2_conn_shutdown_stream_read(self->conn_.get(), stream->id, 0);
    self->flush();
  });
}

}  // namespace mox::net::quic
