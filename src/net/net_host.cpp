/*
 * Runs the broker's blocking calls as coroutines on the host's runtime and enters what they make
 * in the shared NetState tables. A dial parses its address, connects, runs the seed-proof exchange
 * if a subnets hook was given, and only then receives a connection id. The loopback connection is
 * a table entry with no connection behind it, made on first request. Dials are limited by the op
 * bound, while pair joins queue behind one another and wait without a limit.
 */
#include "mox/net/net_host.hpp"

#include <fmt/format.h>

#include <utility>

#include "mox/net/seedproof_exchange.hpp"
#include "mox/platform/duration.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/mutex.hpp"
#include "net_host_runs.hpp"
#include "net_state.hpp"

// The host itself, its status, dials, the loopback connection and pairing.
namespace mox::net::nethost {

namespace json = record::json;
using platform::IoResult;
using wire::net::DialResult;
using wire::net::PairError;

namespace {

using async::Task;
using platform::io_fail;
using platform::IoErrorKind;

constexpr std::uint64_t kIdsPerMillisecond = 1024;

// The limits with the ids of this life filled in where none were given.
Limits with_first_ids(Limits limits) {
  // One clock reading serves all three, so the ids and the presence seq start from the same number
  // unless the caller fixed one.
  const auto first = first_id_of_life(std::chrono::system_clock::now());
  if (!limits.first_conn_id) limits.first_conn_id = first;
  if (!limits.first_stream_id) limits.first_stream_id = first;
  if (!limits.first_presence_seq) limits.first_presence_seq = first;
  return limits;
}

// Takes its arguments by value so that the coroutine owns them: the caller may stop waiting at the
// bound before the task has ended.
[[nodiscard]] Task<IoResult<DialResult>> dial_task(StatePtr state, endpoint::EndpointPtr endpoint,
                                                   endpoint::PeerAddr addr,
                                                   proto::identity::PublicKey own_key,
                                                   seedproofx::LocalSubnetsHook local_subnets,
                                                   seedproofx::HooksPtr hooks,
                                                   json::Value own_addr) {
  auto connected = co_await endpoint::dial_net(*endpoint, std::move(addr));
  if (!connected) co_return io_fail(IoErrorKind::Other, connected.error().to_string());
  // Stays empty when there is no subnets hook; the connection is then registered with nothing
  // proven.
  std::set<std::string> proven;
  if (local_subnets) {
    auto subnets = local_subnets();
    // The proof comes before registration, so a peer that fails it never gets a connection id.
    auto proved =
        co_await seedproofx::exchange(*connected, own_key, seedproof::SeedProofRole::Dialer,
                                      std::move(subnets), std::move(hooks), std::move(own_addr));
    if (!proved)
      co_return io_fail(IoErrorKind::PermissionDenied,
                        "seed-proof failed: peer is not a subnet member");
    proven = std::move(*proved);
  }
  // Asked after the network waits and just before the entry. A dial that passed its bound has
  // already been reported as timed out, and an entry made now would have an id that no caller
  // knows.
  const bool gone = co_await abandoned_now();
  if (gone) co_return io_fail(IoErrorKind::TimedOut, "dial abandoned");
  auto [conn_id, hex] = register_conn(state, std::move(*connected), std::move(proven));
  co_return DialResult{conn_id, std::move(hex)};
}

}  // namespace

// Held through a shared pointer that each join copies, so the mutex lives as long as a join still
// uses it.
struct NetHost::PairJoins {
  async::AsyncMutex one_at_a_time;
};

std::string bound_exceeded_text(std::chrono::milliseconds bound) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary "
      "per-peer error",
      platform::format_duration(bound));
}

// Members are initialised in the order the class declares them. The runtime must exist before
// NetState, which is built on it, and the key is read from the member endpoint_ because
// options.endpoint has been moved from by then. The endpoint must not be null.
NetHost::NetHost(Options options)
    : runtime_(std::make_unique<async::Runtime>()),
      endpoint_(std::move(options.endpoint)),
      own_key_(endpoint::id_to_key(*endpoint_)),
      pair_join_run_(std::move(options.pair_join)),
      local_subnets_(std::move(options.local_subnets)),
      seed_proof_hooks_(options.seed_proof_hooks ? std::move(options.seed_proof_hooks)
                                                 : std::make_shared<SeedProofHooksSlot>()),
      op_bound_ms_(options.op_bound.count()),
      state_(std::make_shared<NetState>(*runtime_, with_first_ids(options.limits))),
      pair_joins_(std::make_shared<PairJoins>()) {
  if (!pair_join_run_) platform::fatal("a network host needs the pairing host's join");
}

// The runtime is declared first, so by default it would be destroyed last, after the state and the
// pair-join mutex. Resetting it here reverses that.
NetHost::~NetHost() { runtime_.reset(); }

std::uint64_t first_id_of_life(std::chrono::system_clock::time_point now) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A clock at or before 1970 would give zero or, once cast to unsigned, a huge number. Otherwise
  // 1000 ms gives 1,024,000 and 1001 ms gives 1,025,024, which leaves 1024 ids between them.
  if (millis <= 0) return 1;
  return static_cast<std::uint64_t>(millis) * kIdsPerMillisecond;
}

void NetHost::set_op_bound(std::chrono::milliseconds bound) { op_bound_ms_.store(bound.count()); }

std::chrono::milliseconds NetHost::op_bound() const {
  return std::chrono::milliseconds(op_bound_ms_.load());
}

std::string NetHost::node_id_hex() const { return endpoint::node_id_hex(*endpoint_); }

json::Value NetHost::local_addr() const { return endpoint::to_json(endpoint_->own_addr()); }

std::uint64_t NetHost::conn_count() const {
  platform::LockGuard lock(state_->conns_mutex);
  return state_->conns.size();
}

std::expected<wire::net::PeerAddr, std::string> NetHost::parse_addr(
    const json::Value& value) const {
  auto addr = endpoint::peer_addr_from_json(value);
  if (!addr) return std::unexpected(std::move(addr.error()));
  // Returns the address written anew rather than the caller's JSON, so the order is normalised and
  // duplicates are gone.
  return wire::net::PeerAddr{endpoint::to_json(*addr)};
}

IoResult<DialResult> NetHost::dial(const wire::net::PeerAddr& addr) {
  // Parsed again here because the wire address carries only JSON and need not have come from
  // parse_addr.
  auto parsed = endpoint::peer_addr_from_json(addr.json);
  if (!parsed) return io_fail(IoErrorKind::InvalidInput, std::move(parsed.error()));
  // One bound covers both connecting and the seed proof. The hooks are fetched now, so a later
  // change of the slot does not touch this dial.
  return run_bounded(*runtime_, op_bound(),
                     dial_task(state_, endpoint_, std::move(*parsed), own_key_, local_subnets_,
                               seed_proof_hooks_->get(), local_addr()));
}

void OpResults::record(std::uint64_t op_id, std::uint64_t made) {
  platform::LockGuard lock(mutex_);
  // Recording the same op id again replaces the earlier result.
  made_[op_id] = made;
}

std::optional<std::uint64_t> OpResults::find(std::uint64_t op_id) const {
  platform::LockGuard lock(mutex_);
  auto it = made_.find(op_id);
  if (it == made_.end()) return std::nullopt;
  return it->second;
}

void NetHost::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
  dial_ops_.record(op_id, conn_id);
}

std::optional<std::uint64_t> NetHost::conn_for_dial_op(std::uint64_t op_id) const {
  return dial_ops_.find(op_id);
}

std::optional<std::string> NetHost::conn_remote_id(std::uint64_t conn_id) const {
  platform::LockGuard lock(state_->conns_mutex);
  auto it = state_->conns.find(conn_id);
  if (it == state_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

json::Value NetHost::conn_remote_addr(std::uint64_t conn_id) const {
  // The pointer is copied under the lock and queried after its release. An unknown id, the
  // loopback connection and a peer with no known address all give JSON null.
  endpoint::ConnectionPtr connection;
  {
    platform::LockGuard lock(state_->conns_mutex);
    auto it = state_->conns.find(conn_id);
    if (it != state_->conns.end()) connection = it->second.connection;
  }
  if (!connection) return nullptr;
  const auto addr = endpoint::remote_addr(*connection);
  if (addr.empty()) return nullptr;
  return endpoint::to_json(addr);
}

DialResult NetHost::dial_loopback() {
  std::string hex = proto::identity::pubkey_hex(own_key_);
  // Held until the entry is made, so that two first callers cannot create two loopback
  // connections. This lock is taken before conns_mutex.
  platform::LockGuard loopback(loopback_mutex_);
  if (loopback_) return DialResult{*loopback_, std::move(hex)};
  const std::uint64_t conn_id = state_->take_conn_id();
  {
    platform::LockGuard conns(state_->conns_mutex);
    // The null connection is the mark by which open_stream recognises loopback. The remote id is
    // this host's own key.
    state_->conns[conn_id] = ConnEntry{nullptr, hex, {}};
  }
  loopback_ = conn_id;
  return DialResult{conn_id, std::move(hex)};
}

std::expected<std::string, PairError> NetHost::pair_join(
    const std::string& subnet, const std::string& code,
    const std::optional<wire::net::PeerAddr>& responder) {
  std::optional<endpoint::PeerAddr> responder_addr;
  if (responder) {
    auto parsed = endpoint::peer_addr_from_json(responder->json);
    if (!parsed)
      return std::unexpected(
          PairError{PairError::Other{"bad pair-join responder_addr: " + parsed.error()}});
    responder_addr = std::move(*parsed);
  }
  auto joins = pair_joins_;
  // Captures nothing and takes all it needs as parameters, which are kept in the coroutine frame.
  // Captures would belong to the lambda object, which the coroutine does not keep alive.
  auto run = [](std::shared_ptr<PairJoins> joins, pairhost::PairJoinRun pair_join,
                endpoint::EndpointPtr endpoint, std::string subnet, std::string code,
                std::optional<endpoint::PeerAddr> responder)
      -> Task<std::expected<std::string, PairError>> {
    // Held until the coroutine ends, so the next join starts only after this one has its result.
    auto turn = co_await joins->one_at_a_time.lock();
    auto joining =
        pair_join(std::move(endpoint), std::move(subnet), std::move(code), std::move(responder));
    auto joined = co_await std::move(joining);
    co_return joined;
  };
  auto result = runtime_->block_on(
      run(std::move(joins), pair_join_run_, endpoint_, subnet, code, std::move(responder_addr)));
  // The outer result fails only if the runtime gave up the task; the join's own success or error
  // is the inner one.
  if (!result) return std::unexpected(PairError{PairError::Other{std::string(kStopping)}});
  return std::move(*result);
}

}  // namespace mox::net::nethost
