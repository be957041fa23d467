/*
 * Looks up a stream or connection in the state tables, copies the shared pointers it needs, and
 * lets go of the table lock before it waits on the network. Opening a stream enters it in the
 * table, and the id returned is what sending and subscribing look up later. A connection entry
 * without a connection is the loopback one and gets an in-process pipe instead of a network
 * stream. What a stream received sits behind a mutex of its own; where both locks are needed,
 * streams_mutex is taken first.
 */
#include <fmt/format.h>

#include <utility>

#include "mox/net/in_process_stream.hpp"
#include "mox/net/net_host.hpp"
#include "mox/platform/mutex.hpp"
#include "net_host_runs.hpp"
#include "net_state.hpp"

// Opening streams, sending on them, listing them, and the subscriptions.
namespace mox::net::nethost {

using platform::IoResult;

namespace {

using async::Task;
using platform::io_fail;
using platform::IoErrorKind;

// What an in-process pipe buffers in each direction.
constexpr std::size_t kLoopbackWindow = 65536;

std::unexpected<platform::IoError> no_such_stream(std::uint64_t stream_id) {
  return io_fail(IoErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
}

[[nodiscard]] Task<IoResult<std::uint64_t>> open_task(StatePtr state,
                                                      endpoint::ConnectionPtr connection,
                                                      std::uint64_t conn_id, std::string hex) {
  auto opened = co_await connection->open_bi();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // A stream that opened after the caller gave up is not entered, since its id would reach nobody.
  const bool gone = co_await abandoned_now();
  if (gone) co_return io_fail(IoErrorKind::TimedOut, "stream open abandoned");
  co_return register_stream(state, conn_id, std::move(hex), std::move(*opened), true);
}

// Two ends of one in-process pipe, the partner end entered first.
[[nodiscard]] Task<IoResult<std::uint64_t>> open_loopback_task(StatePtr state,
                                                               std::uint64_t conn_id,
                                                               std::string hex) {
  auto [opened, partner] = inproc::stream_pair(kLoopbackWindow);
  // Both ends carry the same connection id and remote id. Only the opener's id is returned; the
  // partner, marked as not initiated locally, is found through list_streams. The hex is copied
  // here because the next line moves it.
  register_stream(state, conn_id, hex, std::move(partner), false);
  co_return register_stream(state, conn_id, std::move(hex), std::move(opened), true);
}

[[nodiscard]] Task<IoResult<>> send_task(std::shared_ptr<SendHalf> half,
                                         std::vector<std::uint8_t> bytes, bool finish) {
  // Held over the write and the finish, so that concurrent sends on one stream cannot mix their
  // bytes. Waiting for this turn counts towards the caller's bound.
  auto turn = co_await half->lock.lock();
  // An empty send with finish set just ends the stream; without finish it does nothing.
  if (!bytes.empty()) {
    auto written = co_await half->stream->write_all(bytes);
    if (!written) co_return written;
  }
  if (finish) {
    auto finished = co_await half->stream->finish();
    if (!finished) co_return finished;
  }
  co_return IoResult<>{};
}

// Gives null for an unknown id. The shared pointer keeps the received side alive even if the
// stream leaves the table after the lock is released.
std::shared_ptr<SharedStream> find_received(const NetState& state, std::uint64_t stream_id) {
  platform::LockGuard lock(state.streams_mutex);
  auto it = state.streams.find(stream_id);
  return it == state.streams.end() ? nullptr : it->second.received;
}

}  // namespace

IoResult<std::uint64_t> NetHost::open_stream(std::uint64_t conn_id) {
  endpoint::ConnectionPtr connection;
  std::string hex;
  {
    platform::LockGuard lock(state_->conns_mutex);
    auto it = state_->conns.find(conn_id);
    if (it == state_->conns.end())
      return io_fail(IoErrorKind::NotFound, fmt::format("no such conn {}", conn_id));
    connection = it->second.connection;
    hex = it->second.remote_id_hex;
  }
  // The loopback pipe is made inside the process with no peer to wait for, so this path needs no
  // bound.
  if (!connection)
    return run_unbounded(*runtime_, open_loopback_task(state_, conn_id, std::move(hex)));
  return run_bounded(*runtime_, op_bound(),
                     open_task(state_, std::move(connection), conn_id, std::move(hex)));
}

void NetHost::record_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
  open_ops_.record(op_id, stream_id);
}

std::optional<std::uint64_t> NetHost::stream_for_open_op(std::uint64_t op_id) const {
  return open_ops_.find(op_id);
}

IoResult<> NetHost::send(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                         bool finish) {
  std::shared_ptr<SendHalf> half;
  {
    platform::LockGuard lock(state_->streams_mutex);
    auto it = state_->streams.find(stream_id);
    if (it == state_->streams.end()) return no_such_stream(stream_id);
    half = it->second.send;
  }
  // The bytes are copied because the span belongs to the caller, who may return at the bound while
  // the task still holds them.
  return run_bounded(
      *runtime_, op_bound(),
      send_task(std::move(half), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), finish));
}

std::vector<wire::msg::NetStreamInfo> NetHost::list_streams() const {
  std::vector<wire::msg::NetStreamInfo> out;
  platform::LockGuard table(state_->streams_mutex);
  out.reserve(state_->streams.size());
  for (const auto& [id, entry] : state_->streams) {
    // Taken per stream inside the table lock, so the sequence number and the finished flag of one
    // entry belong together.
    platform::LockGuard lock(entry.received->mutex);
    out.push_back(wire::msg::NetStreamInfo{
        id, entry.conn_id, entry.remote_id_hex, entry.received->backlog.next_seq(),
        entry.received->backlog.finished(), entry.initiated_locally});
  }
  return out;
}

IoResult<> NetHost::subscribe_stream(std::uint64_t stream_id, std::shared_ptr<FrameSink> sink,
                                     std::uint64_t from_seq) {
  auto received = find_received(*state_, stream_id);
  if (!received) return no_such_stream(stream_id);
  auto outbox = state_->outboxes.of(std::move(sink));
  // Declared before the lock so that it is destroyed after it: the outbox of an earlier subscriber
  // is released once the mutex is free, not while it is held.
  OutboxPtr replaced;
  platform::LockGuard lock(received->mutex);
  replaced = received->backlog.attach(std::move(outbox), from_seq);
  return {};
}

void NetHost::subscribe_presence(std::shared_ptr<FrameSink> sink, std::uint64_t from_seq) {
  auto outbox = state_->outboxes.of(std::move(sink));
  // Outlives the lock below for the same reason as in subscribe_stream.
  OutboxPtr replaced;
  platform::LockGuard lock(state_->presence_mutex);
  replaced = state_->presence.subscribe(std::move(outbox), from_seq);
}

void NetHost::unsubscribe_stream(std::uint64_t stream_id, const FrameSink& sink) {
  auto received = find_received(*state_, stream_id);
  // A stream that is already gone has no subscription left to end, so this is not an error.
  if (!received) return;
  OutboxPtr released;
  platform::LockGuard lock(received->mutex);
  released = received->backlog.detach(sink);
}

void NetHost::unsubscribe_presence(const FrameSink& sink) {
  // Declared ahead of the lock, so the subscriber's outbox is let go only after presence_mutex is
  // released.
  OutboxPtr released;
  platform::LockGuard lock(state_->presence_mutex);
  released = state_->presence.unsubscribe(sink);
}

}  // namespace mox::net::nethost
