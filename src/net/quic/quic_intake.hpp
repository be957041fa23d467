#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quic_conn.hpp"

// The connections of one socket and the datagrams it receives for them: each
// goes to the connection its destination id names, or, as a client's Initial,
// may start a server connection. Nothing received reaches ngtcp2 unless its
// header can be read, and connections still in their handshake are bounded.
// Everything here runs on the runtime's thread; no socket is needed, so the
// intake can be fed datagrams in process.
namespace mox::net::quic {

struct IntakeLimits {
  // Server connections still in their handshake past which a new Initial must
  // first prove its address with the token of a Retry.
  std::size_t handshakes_before_retry = 32;
  // Past this many even an Initial with a valid token is dropped.
  std::size_t handshakes = 256;
  // Of them, those whose address a Retry proved, per address whatever the
  // port: one host cannot take the slots of everyone else. A flood then needs
  // 14 addresses it can receive at to fill the 224 slots past the Retry's,
  // while a proper host has a dial or two in progress, and a few behind one
  // NAT still fit. An address that no Retry proved may be anyone's, so those
  // count only against the Retry's bound above.
  std::size_t handshakes_per_address = 16;
};

class Intake final : public ConnOwner {
 public:
  struct Setup {
    async::Executor executor;
    std::shared_ptr<tls::Identity> identity;
    asio::ip::udp::endpoint local;
    std::vector<std::string> alpns;  // served
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds handshake_timeout;
    IntakeLimits limits{};
  };
  using Send = std::function<void(const asio::ip::udp::endpoint&, std::span<const std::uint8_t>)>;
  // A server connection whose handshake ended, with the ALPN it chose.
  using Accept = std::function<void(std::string alpn, std::shared_ptr<QuicConn>)>;

  Intake(Setup setup, Send send, Accept accept);

  void receive(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& sender);
  // A client connection to `remote`, registered; its handshake is the caller's to await.
  [[nodiscard]] std::expected<std::shared_ptr<QuicConn>, std::string> dial(
      const asio::ip::udp::endpoint& remote, const endpoint::EndpointId& expected,
      std::string alpn);
  void close_all();

  void send_datagram(const asio::ip::udp::endpoint& to,
                     std::span<const std::uint8_t> bytes) override;
  void add_cid(const CidKey& cid, const std::shared_ptr<QuicConn>& conn) override;
  void accepted(std::string alpn, std::shared_ptr<QuicConn> conn) override;
  void forget(const QuicConn& conn) override;

 private:
  void accept_initial(std::span<const std::uint8_t> datagram, const ngtcp2_pkt_hd& initial,
                      const asio::ip::udp::endpoint& sender);
  void send_retry(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& sender);
  void register_conn(const std::shared_ptr<QuicConn>& conn);
  void end_handshake(const QuicConn& conn);

  const Setup setup_;
  const Send send_;
  const Accept accept_;
  std::array<std::uint8_t, 32> retry_secret_{};  // this intake's own, for its Retry tokens
  std::map<CidKey, std::weak_ptr<QuicConn>> by_cid_;
  std::set<std::shared_ptr<QuicConn>> conns_;
  // Server connections not yet accepted, with the address a Retry proved.
  std::map<const QuicConn*, std::optional<asio::ip::address>> in_handshake_;
  std::map<asio::ip::address, std::size_t> proved_in_handshake_;  // of them, by address
};

}  // namespace mox::net::quic
