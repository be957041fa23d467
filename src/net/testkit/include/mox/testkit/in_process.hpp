#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mox/net/endpoint.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

// The peer endpoint inside one process, for tests: endpoints on one Network
// reach each other by address or by id, check ALPNs, authenticate by id, and
// carry streams through buffers with flow control. Tests can make a peer that
// never answers, close a connection's paths and close a connection as if the
// network had failed.
namespace mox::net::inproc {

class InProcessEndpoint;

class Network : public std::enable_shared_from_this<Network> {
 public:
  // `window`: the bytes a stream buffers in each direction before writes wait.
  static std::shared_ptr<Network> create(std::size_t window = 256 * 1024);

  struct Options {
    endpoint::EndpointId id;
    std::vector<endpoint::TransportAddr> addrs;  // where it can be reached
    std::vector<std::string> alpns;              // the protocols it serves
    bool answers = true;  // false: a connect to it never completes its handshake
  };
  // An endpoint on this network, reachable until it is dropped.
  std::shared_ptr<InProcessEndpoint> endpoint(Options options);

  explicit Network(std::size_t window) : window_(window) {}

 private:
  friend class InProcessEndpoint;
  [[nodiscard]] std::expected<std::shared_ptr<InProcessEndpoint>, std::string> find(
      const endpoint::PeerAddr& addr) const;
  void forget(const InProcessEndpoint& endpoint);

  const std::size_t window_;
  mutable platform::Mutex mutex_;
  std::vector<std::weak_ptr<InProcessEndpoint>> endpoints_ MOX_GUARDED_BY(mutex_);
};

class InProcessEndpoint : public endpoint::Endpoint {
 public:
  InProcessEndpoint(std::shared_ptr<Network> network, Network::Options options);
  ~InProcessEndpoint() override;

  endpoint::EndpointId id() const override { return options_.id; }
  endpoint::PeerAddr own_addr() const override;
  [[nodiscard]] async::Task<std::expected<endpoint::ConnectionPtr, std::string>> connect(
      endpoint::PeerAddr addr, std::string alpn) override;

  // The next connection made to this endpoint with `alpn`, which it must serve.
  [[nodiscard]] async::Task<platform::IoResult<endpoint::ConnectionPtr>> accept(std::string alpn);

 private:
  friend class Network;
  struct Incoming;
  bool serves(std::string_view alpn) const;
  void deliver(std::string alpn, endpoint::ConnectionPtr connection);

  std::shared_ptr<Network> network_;
  const Network::Options options_;
  std::shared_ptr<Incoming> incoming_;
};

// Marks every path of the connection, on both sides, as closed.
void close_paths(endpoint::Connection& connection);
// Closes the connection on both sides as a failing network would, with
// `detail` as the reason each side sees.
void inject_close(endpoint::Connection& connection, std::string detail);

}  // namespace mox::net::inproc
