#include "quic_intake.hpp"

#include <asio/post.hpp>

namespace mox::net::quic {

namespace {

constexpr std::uint8_t kLongHeaderBit = 0x80;
// A long header's first byte and version; each of its two ids follows with
// its length before it.
constexpr std::size_t kLongHeaderFixed = 1 + 4;

// Whether ngtcp2 may read the header of `datagram`: it asserts that a
// datagram is not empty and trusts nothing else, but we make sure that the
// ids a header names lie within it.
bool could_be_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return false;
  if (!(datagram[0] & kLongHeaderBit)) return datagram.size() >= 1 + kCidLength;
  std::size_t at = kLongHeaderFixed;
  for (int id = 0; id < 2; ++id) {  // the destination id, then the source id
    if (at >= datagram.size()) return false;
    at += 1 + datagram[at];
  }
  return at <= datagram.size();
}

}  // namespace

Intake::Intake(Setup setup, Send send, Accept accept)
    : setup_(std::move(setup)), send_(std::move(send)), accept_(std::move(accept)) {}

void Intake::receive(std::span<const std::uint8_t> datagram,
                     const asio::ip::udp::endpoint& sender) {
  if (!could_be_packet(datagram)) return;
  ngtcp2_version_cid header{};
  if (ngtcp2_pkt_decode_version_cid(&header, datagram.data(), datagram.size(), kCidLength) != 0) {
    return;
  }
  auto found = by_cid_.find(cid_key(header.dcid, header.dcidlen));
  if (found != by_cid_.end()) {
    if (auto conn = found->second.lock()) conn->on_datagram(datagram);
    return;
  }
  ngtcp2_pkt_hd initial{};
  if (ngtcp2_accept(&initial, datagram.data(), datagram.size()) != 0) return;
  accept_initial(datagram, initial, sender);
}

void Intake::accept_initial(std::span<const std::uint8_t> datagram, const ngtcp2_pkt_hd& initial,
                            const asio::ip::udp::endpoint& sender) {
  QuicConn::Setup setup{true,
                        setup_.local,
                        sender,
                        setup_.alpns,
                        std::nullopt,
                        setup_.idle_timeout,
                        setup_.handshake_timeout};
  auto conn = QuicConn::make(setup_.executor, setup_.identity, *this, std::move(setup), &initial);
  if (!conn) return;
  register_conn(*conn);
  (*conn)->on_datagram(datagram);
}

std::expected<std::shared_ptr<QuicConn>, std::string> Intake::dial(
    const asio::ip::udp::endpoint& remote, const endpoint::EndpointId& expected, std::string alpn) {
  QuicConn::Setup setup{false,
                        setup_.local,
                        remote,
                        {std::move(alpn)},
                        expected,
                        setup_.idle_timeout,
                        setup_.handshake_timeout};
  auto conn = QuicConn::make(setup_.executor, setup_.identity, *this, std::move(setup), nullptr);
  if (conn) register_conn(*conn);
  return conn;
}

void Intake::close_all() {
  auto conns = conns_;
  for (const auto& conn : conns) conn->close_now(0, {});
}

void Intake::send_datagram(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  send_(to, bytes);
}

void Intake::add_cid(const CidKey& cid, const std::shared_ptr<QuicConn>& conn) {
  by_cid_[cid] = conn;
}

void Intake::accepted(std::string alpn, std::shared_ptr<QuicConn> conn) {
  accept_(std::move(alpn), std::move(conn));
}

void Intake::forget(const QuicConn& conn) {
  for (const auto& cid : conn.cids()) by_cid_.erase(cid);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() != &conn) continue;
    // Released later: the connection may be the caller.
    asio::post(setup_.executor, [held = *it] {});
    conns_.erase(it);
    break;
  }
}

void Intake::register_conn(const std::shared_ptr<QuicConn>& conn) {
  conns_.insert(conn);
  for (const auto& cid : conn->cids()) by_cid_[cid] = conn;
}

}  // namespace mox::net::quic
