/*
 * Fills and empties the tables of connections and streams and starts the coroutines that keep them
 * current. A registered connection gets two tasks, one waiting for its close and one accepting the
 * peer's streams. An accepted stream goes through register_stream, which starts a reader that
 * fills its backlog until the receiving side ends. The tasks own what they use through their
 * parameters, so a table entry can go while its task still runs. No mutex is held across a
 * co_await.
 */
#include "net_state.hpp"

#include <vector>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/proto/identity.hpp"

namespace mox::net::nethost {

namespace {

constexpr std::size_t kReadLimit = 65536;

// Streams the peer opened on this connection whose receiving side is still open.
std::size_t open_peer_streams(const NetState& state, std::uint64_t conn_id) {
  platform::LockGuard table(state.streams_mutex);
  std::size_t open = 0;
  for (const auto& [id, entry] : state.streams) {
    if (entry.conn_id != conn_id || entry.initiated_locally) continue;
    platform::LockGuard lock(entry.received->mutex);
    // A finished stream may stay in the table for what it received, so the backlog's state decides
    // whether it counts against the limit, not the entry's presence.
    if (!entry.received->backlog.finished()) ++open;
  }
  return open;
}

// Drops the oldest finished streams that nobody follows beyond the retention limit.
void prune_finished_locked(NetState& state) MOX_REQUIRES(state.streams_mutex) {
  // Ids are collected first: erasing inside the range-for would invalidate its iterator and
  // destroy an entry whose mutex may still be locked.
  std::vector<std::uint64_t> idle;
  for (const auto& [id, entry] : state.streams) {
    platform::LockGuard lock(entry.received->mutex);
    if (entry.received->backlog.finished() && !entry.received->backlog.has_subscriber())
      idle.push_back(id);
  }
  const std::size_t kept = state.limits.finished_streams_kept;
  // The map runs in ascending id order and ids come from a counter, so the front of idle is the
  // oldest. With 5 idle and 3 kept, i takes 0 and 1. The sum avoids idle.size() - kept, which
  // would wrap when fewer are idle than kept.
  for (std::size_t i = 0; i + kept < idle.size(); ++i) state.streams.erase(idle[i]);
}

}  // namespace

void NetState::push_presence(std::string kind, std::uint64_t conn_id, std::string remote_id_hex) {
  platform::LockGuard lock(presence_mutex);
  presence.push(std::move(kind), conn_id, std::move(remote_id_hex));
}

std::pair<std::uint64_t, std::string> register_conn(const StatePtr& state,
                                                    endpoint::ConnectionPtr connection,
                                                    std::set<std::string> proven_subnets) {
  std::string hex = proto::identity::pubkey_hex(endpoint::key_of(connection->remote_id()));
  const std::uint64_t conn_id = state->take_conn_id();
  {
    platform::LockGuard lock(state->conns_mutex);
    // Entered before close_watch_task starts: if that task erased the id first, the entry would be
    // added afterwards and stay.
    state->conns[conn_id] = ConnEntry{connection, hex, std::move(proven_subnets)};
  }
  // Published before the close watch is spawned, so "disconnected" cannot come ahead of
  // "connected" for this id.
  state->push_presence("connected", conn_id, hex);
  state->runtime.spawn(close_watch_task(state, connection, conn_id, hex));
  state->runtime.spawn(accept_streams_task(state, std::move(connection), conn_id, hex));
  return {conn_id, std::move(hex)};
}

std::uint64_t register_stream(const StatePtr& state, std::uint64_t conn_id,
                              std::string remote_id_hex, endpoint::BiStream stream,
                              bool initiated_locally) {
  const std::uint64_t stream_id = state->next_stream_id.fetch_add(1);
  auto received = std::make_shared<SharedStream>(stream_id, state->limits.stream_backlog);
  {
    platform::LockGuard lock(state->streams_mutex);
    // Runs only when a stream is registered, so between registrations more finished streams than
    // the limit may be held.
    prune_finished_locked(*state);
    state->streams[stream_id] =
        StreamEntry{std::move(remote_id_hex), received, conn_id,
                    std::make_shared<SendHalf>(std::move(stream.send)), initiated_locally};
  }
  state->runtime.spawn(stream_reader_task(std::move(stream.recv), std::move(received)));
  return stream_id;
}

async::Task<void> close_watch_task(StatePtr state, endpoint::ConnectionPtr connection,
                                   std::uint64_t conn_id, std::string remote_id_hex) {
  const auto reason = co_await connection->closed();
  (void)reason;  // every reason ends the connection alike
  {
    platform::LockGuard lock(state->conns_mutex);
    // Only the connection's entry goes; its streams stay in their own table until pruned. The
    // connection parameter still holds a reference, so the connection is not destroyed under the
    // lock.
    state->conns.erase(conn_id);
  }
  state->push_presence("disconnected", conn_id, std::move(remote_id_hex));
}

async::Task<void> accept_streams_task(StatePtr state, endpoint::ConnectionPtr connection,
                                      std::uint64_t conn_id, std::string remote_id_hex) {
  for (;;) {
    auto accepted = co_await connection->accept_bi();
    // A failed accept ends only this task; removing the connection is left to close_watch_task.
    if (!accepted) co_return;
    // Beyond its limit a peer's new stream is refused: dropping both halves
    // resets and stops it.
    if (open_peer_streams(*state, conn_id) >= state->limits.peer_streams) continue;
    register_stream(state, conn_id, remote_id_hex, std::move(*accepted), false);
  }
}

async::Task<void> stream_reader_task(std::unique_ptr<endpoint::RecvStream> recv,
                                     std::shared_ptr<SharedStream> received) {
  for (;;) {
    auto chunk = co_await recv->read_chunk(kReadLimit);
    // Locked after the await, so a read that waits for the peer keeps nobody from the backlog.
    platform::LockGuard lock(received->mutex);
    // A read error ends the stream as its end does; the error is not reported.
    if (!chunk || !*chunk) {
      received->backlog.finish();
      co_return;
    }
    received->backlog.push_chunk(**chunk);
  }
}

}  // namespace mox::net::nethost
