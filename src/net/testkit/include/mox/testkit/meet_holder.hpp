#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meet.hpp"
#include "mox/net/async.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/record/json.hpp"
#include "mox/testkit/in_process.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/pairing_seed_holder.hpp"
#include "mox/testkit/wait.hpp"
#include "rendezvous.hpp"

// Seed holders as the joiner meets them: one that answers the meet probe
// under the key derived from a rendezvous id, and one that also takes the
// pairing ceremonies that follow, each by a script of its own.
namespace mox::net::testing {

// The endpoint id under which a seed holder of `subnet` listens at `step`.
inline endpoint::EndpointId derived_id(const std::string& subnet, std::uint64_t step) {
  const auto key = meet::derived_endpoint_key(rendezvous::rendezvous_id(subnet, step));
  return endpoint::endpoint_id_of(key.public_key());
}

// A probe reply: the length, then the body.
inline endpoint::Bytes reply_of(std::string_view body, std::optional<std::uint32_t> length = {}) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
  endpoint::Bytes out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

inline endpoint::Bytes reply_of(const endpoint::PeerAddr& addr) {
  return reply_of(record::json::dump_compact(endpoint::to_json(addr)));
}

// Listens under `id` with the meet's ALPN on a runtime of its own and answers
// each probe, after `delay`, with `reply` and the end of the stream.
// `answers` false: no probe's connect ever completes.
class MeetListener {
 public:
  struct Options {
    endpoint::EndpointId id;
    endpoint::Bytes reply;
    std::chrono::milliseconds delay{0};
    bool answers = true;
    // Probes after this many are read and left without a reply.
    std::size_t max_answers = SIZE_MAX;
  };

  MeetListener(inproc::Network& network, Options options)
      : options_(std::move(options)),
        endpoint_(network.endpoint(
            {options_.id, {}, {std::string(endpoint::kAlpnPairMeet)}, options_.answers})) {
    runtime_.spawn(accept_probes());
  }

  // The probes read so far, each the byte it began with and the end.
  std::vector<bool> probes() const {
    platform::LockGuard lock(mutex_);
    return probes_;
  }
  // How each probe's connection ended, as this side saw it.
  std::vector<endpoint::CloseReason> closes() const {
    platform::LockGuard lock(mutex_);
    return closes_;
  }

 private:
  async::Task<void> accept_probes() {
    for (;;) {
      auto accepted = co_await endpoint_->accept(std::string(endpoint::kAlpnPairMeet));
      if (!accepted) co_return;
      runtime_.spawn(answer(std::move(*accepted)));
    }
  }

  async::Task<void> answer(endpoint::ConnectionPtr connection) {
    auto stream = co_await connection->accept_bi();
    if (stream) {
      auto first = co_await stream->recv->read_exact(1);
      auto end = co_await stream->recv->read_chunk(8);
      bool answering = false;
      {
        platform::LockGuard lock(mutex_);
        probes_.push_back(first && (*first)[0] == meet::kProbeByte && end && !*end);
        answering = probes_.size() <= options_.max_answers;
      }
      if (!answering) co_return;
      co_await async::sleep_for(options_.delay);
      auto written = co_await stream->send->write_all(options_.reply);
      auto finished = co_await stream->send->finish();
      // A prober that went gets no reply; its probe was counted above.
      (void)written;
      (void)finished;
    }
    auto reason = co_await connection->closed();
    platform::LockGuard lock(mutex_);
    closes_.push_back(std::move(reason));
  }

  const Options options_;
  std::shared_ptr<inproc::InProcessEndpoint> endpoint_;
  mutable platform::Mutex mutex_;
  std::vector<bool> probes_ MOX_GUARDED_BY(mutex_);
  std::vector<endpoint::CloseReason> closes_ MOX_GUARDED_BY(mutex_);
  async::Runtime runtime_;  // last: its tasks end before the rest goes
};

// A seed holder of one subnet: its pairing endpoint takes one ceremony per
// script, in order, and, when it is given a step, it answers the meet under
// that step's derived id with the pairing endpoint's address.
class SeedHolder {
 public:
  struct Options {
    std::uint8_t who = 2;
    std::string subnet = "home";
    std::optional<std::uint64_t> meet_step{};
    std::vector<pairing::testing::Script> scripts;
    bool with_addresses = true;  // false: its address record is empty
    std::size_t meet_answers = SIZE_MAX;
  };

  SeedHolder(inproc::Network& network, Options options)
      : options_(std::move(options)),
        endpoint_(network.endpoint({id(options_.who),
                                    options_.with_addresses
                                        ? std::vector<endpoint::TransportAddr>{ip(
                                              "127.0.0.1:" + std::to_string(6000 + options_.who))}
                                        : std::vector<endpoint::TransportAddr>{},
                                    {std::string(endpoint::kAlpnPair)}})) {
    if (options_.meet_step)
      meet_.emplace(network, MeetListener::Options{derived_id(options_.subnet, *options_.meet_step),
                                                   reply_of(addr()),
                                                   {},
                                                   true,
                                                   options_.meet_answers});
    runtime_.spawn(take_ceremonies());
  }

  endpoint::PeerAddr addr() const { return endpoint_->own_addr(); }
  std::string hex() const { return proto::identity::pubkey_hex(key(options_.who)); }
  std::vector<pairing::testing::Seen> seen() const {
    platform::LockGuard lock(mutex_);
    return seen_;
  }
  // Until `n` ceremonies have ended on this side.
  bool ended(std::size_t n) const {
    return testkit::eventually([&] { return seen().size() >= n; });
  }

 private:
  async::Task<void> take_ceremonies() {
    for (const auto& script : options_.scripts) {
      auto seen = co_await pairing::testing::seed_holder(*endpoint_, script);
      platform::LockGuard lock(mutex_);
      seen_.push_back(std::move(seen));
    }
  }

  const Options options_;
  std::shared_ptr<inproc::InProcessEndpoint> endpoint_;
  std::optional<MeetListener> meet_;
  mutable platform::Mutex mutex_;
  std::vector<pairing::testing::Seen> seen_ MOX_GUARDED_BY(mutex_);
  async::Runtime runtime_;  // last: its tasks end before the rest goes
};

}  // namespace mox::net::testing
