#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/net/net_host_limits.hpp"
#include "mox/net/pair_join.hpp"
#include "mox/net/seedproof_hooks.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/wire/net_host.hpp"

// The broker's network host: mesh links dialled by ALPN with the seed proof on
// each, streams with a backlog of what they received, presence, and the entry
// to pairing. The broker's connection threads call it and block on its
// runtime for the operations that wait for the network; the frames of a
// stream or of presence go to the one broker connection subscribed to it.
namespace mox::net::nethost {

// The seed-proof hooks of the dials to come; whoever shares the slot may
// replace them while the host runs. Each dial copies them at its start.
class SeedProofHooksSlot {
 public:
  seedproofx::HooksPtr get() const {
    platform::LockGuard lock(mutex_);
    return hooks_;
  }
  void set(seedproofx::HooksPtr hooks) {
    platform::LockGuard lock(mutex_);
    hooks_ = std::move(hooks);
  }

 private:
  mutable platform::Mutex mutex_;
  seedproofx::HooksPtr hooks_ MOX_GUARDED_BY(mutex_);
};

// The first connection id, stream id and presence seq of a host started at
// `now`: the milliseconds since 1970 times 1024, at least 1. A later start
// begins above every one an earlier one gave out unless that one took more
// than 1024 per millisecond it ran or the clock was set back. They stay below
// 2^53, the integers that every JSON reader keeps exact, until the year 2248.
std::uint64_t first_id_of_life(std::chrono::system_clock::time_point now);

struct Options {
  endpoint::EndpointPtr endpoint{};  // bound; its id is this machine's key
  pairhost::PairJoinRun pair_join{};
  // None: dials run no seed proof.
  seedproofx::LocalSubnetsHook local_subnets{};
  // None: a slot of the host's own, empty.
  std::shared_ptr<SeedProofHooksSlot> seed_proof_hooks{};
  // How long a dial, a stream open or a send may wait for the peer.
  std::chrono::milliseconds op_bound{5000};
  Limits limits{};
};

struct NetState;

// What each op id of an op applied at most once made (a connection, a
// stream), so that a repeated request finds it again; safe from any thread.
class OpResults {
 public:
  void record(std::uint64_t op_id, std::uint64_t made);
  std::optional<std::uint64_t> find(std::uint64_t op_id) const;

 private:
  mutable platform::Mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> made_ MOX_GUARDED_BY(mutex_);
};

class NetHost final : public wire::net::NetHost {
 public:
  explicit NetHost(Options options);
  // Ends every task of the host before its tables go.
  ~NetHost() override;
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  // Applies to the operations that start afterwards.
  void set_op_bound(std::chrono::milliseconds bound);

  std::string node_id_hex() const override;
  record::json::Value local_addr() const override;
  std::uint64_t conn_count() const override;
  [[nodiscard]] std::expected<wire::net::PeerAddr, std::string> parse_addr(
      const record::json::Value& value) const override;

  [[nodiscard]] platform::IoResult<wire::net::DialResult> dial(
      const wire::net::PeerAddr& addr) override;
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override;
  std::optional<std::uint64_t> conn_for_dial_op(std::uint64_t op_id) const override;
  std::optional<std::string> conn_remote_id(std::uint64_t conn_id) const override;
  record::json::Value conn_remote_addr(std::uint64_t conn_id) const override;
  wire::net::DialResult dial_loopback() override;

  // One join at a time: each saves the subnet and roster whole.
  [[nodiscard]] std::expected<std::string, wire::net::PairError> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<wire::net::PeerAddr>& responder) override;

  [[nodiscard]] platform::IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) override;
  void record_open_op(std::uint64_t op_id, std::uint64_t stream_id) override;
  std::optional<std::uint64_t> stream_for_open_op(std::uint64_t op_id) const override;
  [[nodiscard]] platform::IoResult<> send(std::uint64_t stream_id,
                                          std::span<const std::uint8_t> bytes,
                                          bool finish) override;
  std::vector<wire::msg::NetStreamInfo> list_streams() const override;

  [[nodiscard]] platform::IoResult<> subscribe_stream(std::uint64_t stream_id,
                                                      std::shared_ptr<wire::net::FrameSink> sink,
                                                      std::uint64_t from_seq) override;
  void subscribe_presence(std::shared_ptr<wire::net::FrameSink> sink,
                          std::uint64_t from_seq) override;
  void unsubscribe_stream(std::uint64_t stream_id, const wire::net::FrameSink& sink) override;
  void unsubscribe_presence(const wire::net::FrameSink& sink) override;

 private:
  // Read once by each operation, at its start.
  std::chrono::milliseconds op_bound() const;

  std::unique_ptr<async::Runtime> runtime_;
  const endpoint::EndpointPtr endpoint_;
  const proto::identity::PublicKey own_key_;
  const pairhost::PairJoinRun pair_join_run_;
  const seedproofx::LocalSubnetsHook local_subnets_;
  const std::shared_ptr<SeedProofHooksSlot> seed_proof_hooks_;
  std::atomic<std::int64_t> op_bound_ms_;
  std::shared_ptr<NetState> state_;

  OpResults dial_ops_;  // op id -> conn id
  OpResults open_ops_;  // op id -> stream id
  platform::Mutex loopback_mutex_;
  std::optional<std::uint64_t> loopback_ MOX_GUARDED_BY(loopback_mutex_);
  // Pair-joins run one after another; held across a whole join.
  struct PairJoins;
  std::shared_ptr<PairJoins> pair_joins_;
};

}  // namespace mox::net::nethost
