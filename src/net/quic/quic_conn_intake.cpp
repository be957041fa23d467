#include <chrono>

#include "quic_conn.hpp"

// What comes into a connection: the datagrams the endpoint routes to it, and
// the expiries of its timer.
namespace mox::net::quic {

void QuicConn::on_datagram(std::span<const std::uint8_t> bytes) {
  if (is_closed()) return;
  ngtcp2_path path{addr_of(setup_.local), addr_of(setup_.remote), nullptr};
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &info, bytes.data(), bytes.size(), now());
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

void QuicConn::arm_timer() {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  // A timer set for no later than the new expiry stays: it comes early at
  // worst, and resetting it on every packet would cost a system call each.
  if (expiry == UINT64_MAX || expiry >= armed_for_) return;
  armed_for_ = expiry;
  const ngtcp2_tstamp current = now();
  const auto wait = std::chrono::nanoseconds(expiry > current ? expiry - current : 0);
  timer_.expires_after(wait);
  timer_.async_wait([weak = weak_from_this()](std::error_code error) {
    auto self = weak.lock();
    if (error || !self || self->is_closed()) return;
    self->on_timer();
  });
}

void QuicConn::on_timer() {
  armed_for_ = UINT64_MAX;
  const int rv = ngtcp2_conn_handle_expiry(conn_.get(), now());
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

}  // namespace mox::net::quic
