/*
 * Ends a connection and records the reason. Failures reported by ngtcp2 enter through fail(), and
 * the application's close through close() and close_now(). Where the peer should be told, a
 * CONNECTION_CLOSE goes out first, then both routes meet in finish_close(). That stores the first
 * reason, passes it to the open streams, wakes the waiting tasks and has the owner forget the
 * connection.
 */
#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <array>
#include <asio/post.hpp>

#include "mox/platform/mutex.hpp"
#include "quic_conn.hpp"

// Closing a connection: on a failure of the library, by the application, or
// by the peer; every stream learns why.
namespace mox::net::quic {

using endpoint::Bytes;
using endpoint::CloseReason;

namespace {

std::string close_detail(const ngtcp2_connection_close_error& error) {
  std::string detail = fmt::format("transport error 0x{:x}", error.error_code);
  // QUIC carries a TLS alert as 0x100 plus its number, so code 0x12a reads as alert 42. GnuTLS may
  // have no name for a number, and then the number stands alone.
  if (error.error_code >= 0x100 && error.error_code < 0x200) {
    detail = fmt::format("TLS alert {}", error.error_code - 0x100);
    auto* name =
        gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(error.error_code - 0x100));
    if (name) detail += fmt::format(" ({})", name);
  }
  if (error.reasonlen > 0) {
    detail += fmt::format(
        ": {}", std::string_view(reinterpret_cast<const char*>(error.reason), error.reasonlen));
  }
  return detail;
}

}  // namespace

void QuicConn::fail(int error) {
  CloseReason reason;
  reason.origin = CloseReason::Origin::Transport;
  // Here the connection is already closing or draining, so the recorded close is read and no new
  // packet is written.
  if (error == NGTCP2_ERR_DRAINING || error == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error peer{};
    ngtcp2_conn_get_connection_close_error(conn_.get(), &peer);
    if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      // Only an application close counts as the peer's own, with its code and reason bytes;
      // transport closes keep the Transport origin and a text.
      reason.origin = CloseReason::Origin::Peer;
      reason.code = peer.error_code;
      reason.reason.assign(peer.reason, peer.reason + peer.reasonlen);
    } else if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
      reason.detail = "idle time-out";
    } else {
      reason.detail = fmt::format("closed by peer: {}", close_detail(peer));
    }
  } else if (error == NGTCP2_ERR_IDLE_CLOSE) {
    reason.detail = "idle time-out";
  } else if (error == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    reason.detail = "handshake timed out";
  } else {
    // A refused key reaches this point as a general crypto error, so the text left by check_peer()
    // says more.
    reason.detail =
        peer_problem_.empty() ? fmt::format("quic: {}", ngtcp2_strerror(error)) : peer_problem_;
    // Tell the peer why, as far as ngtcp2 knows.
    ngtcp2_connection_close_error mine{};
    // The alert chosen by TLS tells the peer more than ngtcp2's error, which is mapped to a
    // transport error code in the other branch.
    if (error == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &mine, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&mine, error, nullptr, 0);
    }
    send_connection_close(mine);
  }
  finish_close(std::move(reason));
}

void QuicConn::send_connection_close(const ngtcp2_connection_close_error& error) {
  std::array<std::uint8_t, kMaxPacket> packet{};
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  const auto n = ngtcp2_conn_write_connection_close(conn_.get(), &storage.path, &info,
                                                    packet.data(), packet.size(), &error, now());
  // Zero or a negative result means there is no packet to send. The close goes on locally all the
  // same.
  if (n > 0) owner_.send_datagram(setup_.remote, {packet.data(), static_cast<std::size_t>(n)});
}

void QuicConn::finish_close(CloseReason reason) {
  timer_.cancel();
  {
    platform::LockGuard lock(mutex_);
    // A second close stops here, so the first reason stands and the owner is told once.
    if (close_reason_) return;
    close_reason_ = std::move(reason);
    const std::string text = close_reason_->to_string();
    for (auto& [id, stream] : streams_) {
      // A stream whose FIN arrived has its whole input and can still be read to the end. Sending
      // gets an error even after a FIN, unless it already has one.
      if (!stream->recv_error && !stream->fin) stream->recv_error = text;
      if (!stream->send_error) stream->send_error = text;
    }
    changed_.notify_all(mutex_);
  }
  // Runs after the lock is released, so that the owner can still call queries that take mutex_.
  owner_.forget(*this);
}

void QuicConn::close_now(std::uint64_t code, std::span<const std::uint8_t> reason) {
  // Keeps a repeated close from sending another CONNECTION_CLOSE.
  if (is_closed()) return;
  ngtcp2_connection_close_error mine{};
  ngtcp2_connection_close_error_set_application_error(&mine, code, reason.data(), reason.size());
  send_connection_close(mine);
  CloseReason local;
  local.origin = CloseReason::Origin::Local;
  local.code = code;
  local.reason.assign(reason.begin(), reason.end());
  finish_close(std::move(local));
}

void QuicConn::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  // The work moves to the runtime's thread, where ngtcp2 is used. The lambda holds the connection
  // alive until then and owns a copy of the reason, since the caller's bytes may be gone.
  asio::post(executor_,
             [self = shared_from_this(), code, bytes = Bytes(reason.begin(), reason.end())] {
               self->close_now(code, bytes);
             });
}

}  // namespace mox::net::quic
