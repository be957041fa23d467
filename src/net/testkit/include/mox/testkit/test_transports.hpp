#pragma once

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "mox/net/quic.hpp"
#include "mox/testkit/in_process.hpp"
#include "mox/testkit/net_test_support.hpp"

// The transports the network's suites run over: the in-process one, and QUIC
// on 127.0.0.1. A suite takes the transport as its parameter and makes its
// endpoints through a TestNet.
namespace mox::net::testing {

enum class Transport { InProcess, Quic };

inline const Transport kTransports[] = {Transport::InProcess, Transport::Quic};

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Quic ? "Quic" : "InProcess";
}

// An endpoint of a test, on either transport.
class TestEndpoint : public endpoint::Endpoint {
 public:
  // The next connection made to it with `alpn`, which it must serve.
  [[nodiscard]] virtual async::Task<platform::IoResult<endpoint::ConnectionPtr>> accept(
      std::string alpn) = 0;
};

using TestEndpointPtr = std::shared_ptr<TestEndpoint>;

class TestNet {
 public:
  static std::unique_ptr<TestNet> make(Transport transport);
  virtual ~TestNet() = default;

  // Endpoint `who`, whose id is id(who), serving `alpns`.
  virtual TestEndpointPtr endpoint(std::uint8_t who, std::vector<std::string> alpns = {}) = 0;
  // The record of an endpoint `who` that never completes a handshake.
  virtual endpoint::PeerAddr silent(std::uint8_t who) = 0;
  // Ends the connection from this side as the network losing it would: the
  // other side sees it closed (over QUIC the close is sent, since a lost
  // network shows there only at the idle time-out).
  virtual void sever(endpoint::Connection& connection) = 0;
};

namespace detail {

template <class Inner>
class Wrapped final : public TestEndpoint {
 public:
  explicit Wrapped(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  ~Wrapped() override {
    if constexpr (requires { inner_->shutdown(); }) inner_->shutdown();
  }

  endpoint::EndpointId id() const override { return inner_->id(); }
  endpoint::PeerAddr own_addr() const override { return inner_->own_addr(); }
  [[nodiscard]] async::Task<std::expected<endpoint::ConnectionPtr, std::string>> connect(
      endpoint::PeerAddr addr, std::string alpn) override {
    return inner_->connect(std::move(addr), std::move(alpn));
  }
  [[nodiscard]] async::Task<platform::IoResult<endpoint::ConnectionPtr>> accept(
      std::string alpn) override {
    return inner_->accept(std::move(alpn));
  }

 private:
  std::shared_ptr<Inner> inner_;
};

class InProcessNet final : public TestNet {
 public:
  TestEndpointPtr endpoint(std::uint8_t who, std::vector<std::string> alpns) override {
    return std::make_shared<Wrapped<inproc::InProcessEndpoint>>(
        network_->endpoint({id(who), {at(who)}, std::move(alpns)}));
  }
  endpoint::PeerAddr silent(std::uint8_t who) override {
    silent_.push_back(network_->endpoint(
        {id(who), {at(who)}, {std::string(endpoint::kAlpnNet)}, /*answers=*/false}));
    return silent_.back()->own_addr();
  }
  void sever(endpoint::Connection& connection) override {
    inproc::inject_close(connection, "gone");
  }

 private:
  static endpoint::SocketAddr at(std::uint8_t who) {
    return ip("127.0.0.1:" + std::to_string(7000 + who));
  }

  std::shared_ptr<inproc::Network> network_ = inproc::Network::create();
  std::vector<std::shared_ptr<inproc::InProcessEndpoint>> silent_;
};

// Every QUIC endpoint of the test on one runtime of its own, as a machine's
// endpoint has its own I/O thread.
class QuicNet final : public TestNet {
 public:
  TestEndpointPtr endpoint(std::uint8_t who, std::vector<std::string> alpns) override {
    proto::identity::KeyBytes seed{};
    seed.fill(who);
    quic::QuicEndpoint::Options options;
    options.alpns = std::move(alpns);
    options.bind = ip("127.0.0.1:0");
    options.key = proto::identity::from_seed(seed);
    auto bound = quic::QuicEndpoint::bind(runtime_, std::move(options));
    if (!bound) throw std::runtime_error(bound.error());
    return std::make_shared<Wrapped<quic::QuicEndpoint>>(std::move(*bound));
  }
  endpoint::PeerAddr silent(std::uint8_t who) override {
    silent_.emplace_back(runtime_.executor(),
                         asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), 0});
    return {id(who),
            {endpoint::SocketAddr::v4({127, 0, 0, 1}, silent_.back().local_endpoint().port())}};
  }
  void sever(endpoint::Connection& connection) override { connection.close(0, {}); }

 private:
  async::Runtime runtime_;
  std::vector<asio::ip::udp::socket> silent_;  // never read
};

}  // namespace detail

inline std::unique_ptr<TestNet> TestNet::make(Transport transport) {
  if (transport == Transport::Quic) return std::make_unique<detail::QuicNet>();
  return std::make_unique<detail::InProcessNet>();
}

}  // namespace mox::net::testing
