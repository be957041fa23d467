/*
 * Sorts datagrams to connections by destination id and decides which new clients may start one.
 * receive() filters a datagram, looks up its id and otherwise tries it as an Initial, which
 * accept_initial() admits, answers with a Retry or drops. conns_ owns the connections while
 * by_cid_ only refers to them; in_handshake_ and proved_in_handshake_ count the server handshakes
 * under way and must change together.
 */
#include "quic_intake.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/post.hpp>

#include "mox/proto/crypto.hpp"
#include "quic_ngtcp2.hpp"

namespace mox::net::quic {

namespace {

constexpr std::uint8_t kLongHeaderBit = 0x80;
// A long header's first byte and version; each of its two ids follows with
// its length before it.
constexpr std::size_t kLongHeaderFixed = 1 + 4;
// How long the token of a Retry stays good: a client answers it at once.
constexpr auto kRetryTokenLife = std::chrono::seconds(10);
// A Retry holds two ids, the token and its integrity tag.
constexpr std::size_t kMaxRetryPacket = 256;

// Whether ngtcp2 may read the header of `datagram`: it asserts that a
// datagram is not empty and trusts nothing else, but we make sure that the
// ids a header names lie within it.
bool could_be_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return false;
  // A short header carries no id length, so the fixed length of our own ids is assumed.
  if (!(datagram[0] & kLongHeaderBit)) return datagram.size() >= 1 + kCidLength;
  std::size_t at = kLongHeaderFixed;
  for (int id = 0; id < 2; ++id) {  // the destination id, then the source id
    if (at >= datagram.size()) return false;
    // Steps over a length byte and its id. With ids of 8 and 0 bytes, at goes from 5 to 14 to 15,
    // so the datagram needs 15 bytes; an id reaching past the end is caught by the next round's
    // test or by the final one.
    at += 1 + datagram[at];
  }
  return at <= datagram.size();
}

}  // namespace

Intake::Intake(Setup setup, Send send, Accept accept)
    : setup_(std::move(setup)), send_(std::move(send)), accept_(std::move(accept)) {
  proto::crypto::random_bytes(retry_secret_);
}

void Intake::receive(std::span<const std::uint8_t> datagram,
                     const asio::ip::udp::endpoint& sender) {
  if (!could_be_packet(datagram)) return;
  ngtcp2_version_cid header{};
  // Anything but 0 is dropped without a reply, a call for version negotiation included.
  if (ngtcp2_pkt_decode_version_cid(&header, datagram.data(), datagram.size(), kCidLength) != 0) {
    return;
  }
  auto found = by_cid_.find(cid_key(header.dcid, header.dcidlen));
  if (found != by_cid_.end()) {
    // A known id whose connection is already gone ends here too and is not tried as a new Initial.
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
  std::optional<asio::ip::address> proved;
  if (initial.token.len > 0) {
    // We hand out no token but a Retry's, and one that is not ours proves nothing.
    QuicConn::Retried retried;
    const auto from = addr_of(sender);
    // The token is bound to the client's address, to the id we chose in the Retry (now the
    // Initial's destination) and to its time of issue. It gives back the client's first
    // destination id, which the server must confirm in the handshake.
    if (ngtcp2_crypto_verify_retry_token(
            &retried.original_dcid, initial.token.base, initial.token.len, retry_secret_.data(),
            retry_secret_.size(), initial.version, from.addr, from.addrlen, &initial.dcid,
            std::chrono::nanoseconds(kRetryTokenLife).count(), now()) != 0) {
      return;
    }
    retried.token.assign(initial.token.base, initial.token.base + initial.token.len);
    setup.retried = std::move(retried);
    proved = sender.address();
  } else if (in_handshake_.size() >= setup_.limits.handshakes_before_retry) {
    // With the default limit of 32, a client without a token that arrives while 32 handshakes are
    // under way gets a Retry, and no connection is made for it.
    send_retry(initial, sender);
    return;
  }
  if (in_handshake_.size() >= setup_.limits.handshakes) return;
  if (proved) {
    const auto held = proved_in_handshake_.find(*proved);
    if (held != proved_in_handshake_.end() && held->second >= setup_.limits.handshakes_per_address)
      return;
  }
  auto conn = QuicConn::make(setup_.executor, setup_.identity, *this, std::move(setup), &initial);
  if (!conn) return;
  // Entered in the maps before the first datagram is read, since reading it can end in forget() or
  // accepted(), which look the connection up; an entry made afterwards would hold its slot for
  // good.
  register_conn(*conn);
  in_handshake_.emplace(conn->get(), proved);
  if (proved) ++proved_in_handshake_[*proved];
  (*conn)->on_datagram(datagram);
}

// Stores nothing about the client: the token carries the original destination id and the time back
// to us. The reply is addressed to the client's source id and comes from a fresh id that the
// client then uses as its destination.
void Intake::send_retry(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& sender) {
  const ngtcp2_cid retry_scid = random_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto to = addr_of(sender);
  const auto token_size = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret_.data(), retry_secret_.size(), initial.version, to.addr,
      to.addrlen, &retry_scid, &initial.dcid, now());
  if (token_size < 0) return;
  std::array<std::uint8_t, kMaxRetryPacket> packet{};
  const auto size = ngtcp2_crypto_write_retry(packet.data(), packet.size(), initial.version,
                                              &initial.scid, &retry_scid, &initial.dcid,
                                              token.data(), static_cast<std::size_t>(token_size));
  if (size > 0) send_(sender, {packet.data(), static_cast<std::size_t>(size)});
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
  // The null Initial goes with a client connection. It is not put in in_handshake_, so dials do
  // not count against the server limits.
  auto conn = QuicConn::make(setup_.executor, setup_.identity, *this, std::move(setup), nullptr);
  if (conn) register_conn(*conn);
  return conn;
}

void Intake::close_all() {
  // A copy, because close_now() may lead to forget(), which erases from conns_ and would upset the
  // loop.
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
  end_handshake(*conn);
  accept_(std::move(alpn), std::move(conn));
}

void Intake::forget(const QuicConn& conn) {
  end_handshake(conn);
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

// Called from both accepted() and forget(); a second call, or one for a client, finds no entry and
// returns, so a handshake is counted off once. A count that reaches 0 is erased, or the map would
// grow with every address seen.
void Intake::end_handshake(const QuicConn& conn) {
  auto found = in_handshake_.find(&conn);
  if (found == in_handshake_.end()) return;
  if (const auto& proved = found->second) {
    auto count = proved_in_handshake_.find(*proved);
    if (--count->second == 0) proved_in_handshake_.erase(count);
  }
  in_handshake_.erase(found);
}

}  // namespace mox::net::quic
