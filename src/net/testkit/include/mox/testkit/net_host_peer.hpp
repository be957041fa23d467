#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mox/net/async.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/test_transports.hpp"
#include "mox/testkit/wait.hpp"
#include "seedproofx.hpp"

namespace mox::net::testing {

// The far end of the host's mesh links, on a runtime of its own: it accepts
// every link, proves its subnets when it has some, and keeps the connections.
class MeshPeer {
 public:
  MeshPeer(TestNet& net, std::uint8_t who,
           std::optional<std::vector<seedproofx::LocalSubnet>> subnets = std::nullopt)
      : who_(who),
        endpoint_(net.endpoint(who, {std::string(endpoint::kAlpnNet)})),
        subnets_(std::move(subnets)) {
    runtime_.spawn(accept_links());
  }

  endpoint::PeerAddr addr() const { return endpoint_->own_addr(); }
  std::string hex() const { return proto::identity::pubkey_hex(key(who_)); }
  async::Runtime& runtime() { return runtime_; }

  // The link accepted `n`-th, once it is there.
  endpoint::ConnectionPtr link(std::size_t n = 0) {
    if (!testkit::eventually([&] { return links() > n; })) throw std::runtime_error("no link");
    platform::LockGuard lock(mutex_);
    return links_[n];
  }
  std::size_t links() {
    platform::LockGuard lock(mutex_);
    return links_.size();
  }

 private:
  async::Task<void> accept_links() {
    for (;;) {
      auto accepted = co_await endpoint_->accept(std::string(endpoint::kAlpnNet));
      if (!accepted) co_return;
      if (subnets_) {
        auto proved = co_await seedproofx::exchange(
            *accepted, key(who_), seedproofx::SeedProofRole::Acceptor, *subnets_, nullptr, nullptr);
        (void)proved;  // the peer keeps every link: the host under test judges the proof
      }
      platform::LockGuard lock(mutex_);
      links_.push_back(std::move(*accepted));
    }
  }

  const std::uint8_t who_;
  TestEndpointPtr endpoint_;
  const std::optional<std::vector<seedproofx::LocalSubnet>> subnets_;
  platform::Mutex mutex_;
  std::vector<endpoint::ConnectionPtr> links_ MOX_GUARDED_BY(mutex_);
  async::Runtime runtime_;  // last: its tasks end before the rest goes
};

}  // namespace mox::net::testing
