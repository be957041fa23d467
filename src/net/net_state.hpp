#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "mox/net/async.hpp"
#include "mox/net/async_mutex.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/net/net_host_limits.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "outbox.hpp"
#include "presence_log.hpp"
#include "stream_backlog.hpp"

// The network host's tables, shared by the host and every task it starts:
// the connections held now, every stream kept with what it received, and the
// presence log. Locks nest only as: streams, then a stream's state; the
// loopback slot, then conns. The conns table and the presence log are never
// held together. Outboxes are released only after every lock.
namespace mox::net::nethost {

struct ConnEntry {
  endpoint::ConnectionPtr connection;  // none for the loopback connection
  std::string remote_id_hex;
  std::set<std::string> proven_subnets;  // empty when no seed proof ran
};

// A stream's received side, shared with its reader task.
struct SharedStream {
  SharedStream(std::uint64_t stream_id, std::size_t backlog_limit)
      : backlog(stream_id, backlog_limit) {}
  platform::Mutex mutex;
  StreamBacklog backlog MOX_GUARDED_BY(mutex);
};

// A stream's sending side: one write or finish at a time, which may wait.
struct SendHalf {
  explicit SendHalf(std::unique_ptr<endpoint::SendStream> stream) : stream(std::move(stream)) {}
  async::AsyncMutex lock;
  std::unique_ptr<endpoint::SendStream> stream;  // under lock
};

struct StreamEntry {
  std::string remote_id_hex;
  std::shared_ptr<SharedStream> received;
  std::uint64_t conn_id = 0;
  std::shared_ptr<SendHalf> send;
  bool initiated_locally = false;
};

struct NetState {
  NetState(async::Runtime& runtime, const Limits& limits)
      : runtime(runtime),
        limits(limits),
        presence(limits.presence_ring, limits.first_presence_seq.value_or(0)),
        next_conn_id(limits.first_conn_id.value_or(1)),
        next_stream_id(limits.first_stream_id.value_or(1)) {}

  async::Runtime& runtime;  // outlived by nothing that uses the state
  const Limits limits;
  Outboxes outboxes;

  platform::Mutex presence_mutex;
  PresenceLog presence MOX_GUARDED_BY(presence_mutex);

  std::atomic<std::uint64_t> next_conn_id;
  mutable platform::Mutex conns_mutex;
  std::map<std::uint64_t, ConnEntry> conns MOX_GUARDED_BY(conns_mutex);

  std::atomic<std::uint64_t> next_stream_id;
  mutable platform::Mutex streams_mutex;
  std::map<std::uint64_t, StreamEntry> streams MOX_GUARDED_BY(streams_mutex);

  std::uint64_t take_conn_id() { return next_conn_id.fetch_add(1); }
  void push_presence(std::string kind, std::uint64_t conn_id, std::string remote_id_hex)
      MOX_EXCLUDES(presence_mutex);
};

using StatePtr = std::shared_ptr<NetState>;

// Enters a dialled connection, publishes "connected" once it is in the
// table, and starts its close watch and stream acceptor.
std::pair<std::uint64_t, std::string> register_conn(const StatePtr& state,
                                                    endpoint::ConnectionPtr connection,
                                                    std::set<std::string> proven_subnets);
// Enters a stream and starts its reader. Finished streams that nobody follows
// are kept only up to the retention limit, oldest dropped first.
std::uint64_t register_stream(const StatePtr& state, std::uint64_t conn_id,
                              std::string remote_id_hex, endpoint::BiStream stream,
                              bool initiated_locally);

// The tasks behind the tables; each runs on the host's runtime and nobody awaits it.
async::Task<void> close_watch_task(StatePtr state, endpoint::ConnectionPtr connection,
                                   std::uint64_t conn_id, std::string remote_id_hex);
async::Task<void> accept_streams_task(StatePtr state, endpoint::ConnectionPtr connection,
                                      std::uint64_t conn_id, std::string remote_id_hex);
async::Task<void> stream_reader_task(std::unique_ptr<endpoint::RecvStream> recv,
                                     std::shared_ptr<SharedStream> received);

}  // namespace mox::net::nethost
