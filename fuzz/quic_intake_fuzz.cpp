// Datagrams as anyone who reaches a server endpoint's port may send them, fed
// to its intake in process: none of them stops the process, and after every
// 64 of them a client of ours still completes a handshake with the server.
#include <asio/post.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "mox/net/endpoint.hpp"
#include "quic_intake.hpp"

namespace {

using namespace mox;
using namespace std::chrono_literals;
using net::async::Task;
using net::quic::Intake;
using net::quic::QuicConn;
using Udp = asio::ip::udp::endpoint;

constexpr std::size_t kInputsPerHandshake = 64;
const std::string kAlpn(net::endpoint::kAlpnNet);

// Addresses off loopback, so that datagrams keep the sizes of a real path.
const Udp kServer(asio::ip::make_address_v4("10.0.0.1"), 4433);
const Udp kClient(asio::ip::make_address_v4("10.0.0.2"), 5000);
const Udp kStranger(asio::ip::make_address_v4("10.0.0.3"), 6000);

// A server intake and a client intake joined by a link in memory; what the
// server sends anyone else is lost.
class Link {
 public:
  Link()
      : server_identity_(*net::quic::tls::Identity::generate()),
        server_(make(kServer, server_identity_, {kAlpn}, kClient, client_)),
        client_(make(kClient, *net::quic::tls::Identity::generate(), {}, kServer, server_)) {}

  void feed(std::span<const std::uint8_t> datagram) {
    const bool fed = run([&]() -> Task<bool> {
      server_->receive(datagram, kStranger);
      co_return true;
    }());
    fuzz::check(fed, "the intake took the datagram");
  }

  bool handshake() {
    return run([this]() -> Task<bool> {
      const std::size_t before = accepted_;
      auto conn = client_->dial(kServer, server_identity_->id(), kAlpn);
      if (!conn) co_return false;
      auto done = co_await net::async::with_timeout((*conn)->handshake(), 5s);
      for (int i = 0; i < 500 && accepted_ == before; ++i) co_await net::async::sleep_for(10ms);
      (*conn)->close_now(0, {});
      const bool completed = done && *done && accepted_ > before;
      co_return completed;
    }());
  }

 private:
  std::unique_ptr<Intake> make(const Udp& own, std::shared_ptr<net::quic::tls::Identity> identity,
                               std::vector<std::string> alpns, const Udp& peer,
                               std::unique_ptr<Intake>& peer_intake) {
    auto send = [this, own, peer, &peer_intake](const Udp& to,
                                                std::span<const std::uint8_t> bytes) {
      if (to != peer) return;
      // Later, as a network would: never inside the sender's own call.
      asio::post(runtime_.executor(),
                 [&peer_intake, own, copy = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
                   peer_intake->receive(copy, own);
                 });
    };
    auto accept = [this](std::string, std::shared_ptr<QuicConn> conn) {
      ++accepted_;
      asio::post(runtime_.executor(), [conn] { conn->close_now(0, {}); });
    };
    return std::make_unique<Intake>(
        Intake::Setup{runtime_.executor(), std::move(identity), own, std::move(alpns), 30s, 2s},
        send, accept);
  }

  bool run(Task<bool> task) {
    auto result = runtime_.block_on_for(std::move(task), 10s);
    return result && *result;
  }

  net::async::Runtime runtime_;
  std::shared_ptr<net::quic::tls::Identity> server_identity_;
  std::unique_ptr<Intake> server_;
  std::unique_ptr<Intake> client_;
  std::size_t accepted_ = 0;  // on the runtime's thread
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: its connections belong to its runtime's thread to the end.
  static Link* const link = new Link;
  static std::size_t inputs = 0;
  link->feed({data, size});
  if (inputs++ % kInputsPerHandshake == 0)
    fuzz::check(link->handshake(), "a client still completes a handshake");
  return 0;
}
