/*
 * Builds a connection and answers questions about its state. make() creates the object and start()
 * sets it up in a fixed order: settings and transport parameters, the ngtcp2 connection, the TLS
 * session, then the links between the two. The handshake later calls check_peer(), which accepts
 * or refuses the peer's key. handshake() and closed() sleep on changed_ until the callbacks or the
 * closing code record an outcome under mutex_.
 */
#include "quic_conn.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <chrono>

#include "mox/proto/crypto.hpp"
#include "quic_callbacks.hpp"

namespace mox::net::quic {

using endpoint::CloseReason;

namespace {

constexpr std::size_t kStreamWindow = 1 << 20;
constexpr std::size_t kConnWindow = 16 << 20;
// On loopback the largest datagram the loopback device carries, where bigger
// datagrams save most of the cost per packet.
constexpr std::size_t kMaxLoopbackPacket = 65507;
constexpr std::uint64_t kPeerStreams = 256;

}  // namespace

ngtcp2_cid random_cid() {
  std::array<std::uint8_t, kCidLength> bytes{};
  proto::crypto::random_bytes(bytes);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return cid;
}

// The explicit length keeps zero bytes inside an id, which would otherwise cut the key short.
CidKey cid_key(const std::uint8_t* data, std::size_t size) {
  return CidKey(reinterpret_cast<const char*>(data), size);
}

QuicConn::QuicConn(async::Executor executor, std::shared_ptr<tls::Identity> identity,
                   ConnOwner& owner, Setup setup)
    : executor_(executor),
      identity_(std::move(identity)),
      owner_(owner),
      setup_(std::move(setup)),
      timer_(executor) {}

std::expected<std::shared_ptr<QuicConn>, std::string> QuicConn::make(
    async::Executor executor, std::shared_ptr<tls::Identity> identity, ConnOwner& owner,
    Setup setup, const ngtcp2_pkt_hd* initial) {
  // A shared_ptr holds the object before start() runs, because handlers such as on_new_cid() call
  // shared_from_this(). If start() fails, dropping this pointer frees the half-built connection.
  std::shared_ptr<QuicConn> conn(
      new QuicConn(executor, std::move(identity), owner, std::move(setup)));
  auto started = conn->start(initial);
  if (!started) return std::unexpected(started.error());
  return conn;
}

// A server must pass the client's parsed Initial; a client's `initial` is not read and may be
// null.
std::expected<void, std::string> QuicConn::start(const ngtcp2_pkt_hd* initial) {
  const bool server = setup_.server;
  ngtcp2_path path{addr_of(setup_.local), addr_of(setup_.remote), nullptr};
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  // ngtcp2 counts time in nanoseconds, so 10000 ms becomes 10000000000.
  settings.handshake_timeout = std::chrono::nanoseconds(setup_.handshake_timeout).count();
  // These cap ngtcp2's automatic window growth: the connection may go from 16 MiB to 64 MiB, a
  // stream from 1 MiB to 4 MiB.
  settings.max_window = 4 * kConnWindow;
  settings.max_stream_window = 4 * kStreamWindow;
  if (setup_.remote.address().is_loopback()) {
    settings.max_tx_udp_payload_size = kMaxLoopbackPacket;
    // Without this ngtcp2 would hold datagrams to its small default size until path MTU discovery
    // raised it, and discovery is switched off on the next line.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  max_packet_ = settings.max_tx_udp_payload_size;
  // On loopback this gives 1452 bytes at first, and flush() grows the buffer to 65507 after the
  // handshake.
  packet_.resize(std::min(max_packet_, kMaxPacket));
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = kPeerStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = std::chrono::nanoseconds(setup_.idle_timeout).count();
  const ngtcp2_callbacks table = callbacks::table(server);
  const ngtcp2_cid scid = random_cid();
  cids_.push_back(cid_key(scid.data, scid.datalen));
  int rv = 0;
  ngtcp2_conn* raw = nullptr;
  if (server) {
    // The client compares this parameter with the id it first sent to, so after a Retry it has to
    // be the earlier id and not the one in this Initial.
    params.original_dcid = initial->dcid;
    if (setup_.retried) {
      // The client's Initial came to the id our Retry named.
      params.original_dcid = setup_.retried->original_dcid;
      params.retry_scid = initial->dcid;
      params.retry_scid_present = 1;
      settings.token = {setup_.retried->token.data(), setup_.retried->token.size()};
    }
    // The client goes on using the id it chose until it has seen ours, so both count as ids of
    // this connection.
    cids_.push_back(cid_key(initial->dcid.data, initial->dcid.datalen));
    // The client's source id becomes the id this side sends to.
    rv = ngtcp2_conn_server_new(&raw, &initial->scid, &scid, &path, initial->version, &table,
                                &settings, &params, nullptr, this);
  } else {
    const ngtcp2_cid dcid = random_cid();
    rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &table, &settings,
                                &params, nullptr, this);
  }
  if (rv != 0) return std::unexpected(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  conn_.reset(raw);
  auto session = tls::make_session(*identity_, server, setup_.alpns);
  if (!session) return std::unexpected(session.error());
  session_ = std::move(*session);
  // GnuTLS keeps only the pointer, so the reference is a member that lives as long as the session.
  conn_ref_ = {callbacks::get_conn, this};
  gnutls_session_set_ptr(session_.get(), &conn_ref_);
  gnutls_session_set_verify_function(session_.get(), callbacks::verify_peer);
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_.get())
              : ngtcp2_crypto_gnutls_configure_client_session(session_.get());
  if (rv != 0) return std::unexpected("tls: QUIC set-up failed");
  // From here ngtcp2's crypto helpers can drive the TLS handshake, so the session has to be
  // configured by now.
  ngtcp2_conn_set_tls_native_handle(conn_.get(), session_.get());
  return {};
}

int QuicConn::check_peer() {
  auto id = tls::peer_id(session_.get());
  if (!id) {
    // The text is kept for fail(), which prefers it to the library's general error message.
    peer_problem_ = "peer presented no ed25519 raw public key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // With no expected id, the id the peer proves is simply recorded.
  if (setup_.expected && *id != *setup_.expected) {
    peer_problem_ =
        fmt::format("peer key {} is not the id {}", id_hex(*id), id_hex(*setup_.expected));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Other threads read remote_id_ through remote_id(), hence the lock for this one write.
  platform::LockGuard lock(mutex_);
  remote_id_ = *id;
  return 0;
}

endpoint::EndpointId QuicConn::remote_id() const {
  platform::LockGuard lock(mutex_);
  // Before the peer's key is checked this is the expected id, or a default one where none was
  // given.
  return remote_id_.value_or(setup_.expected.value_or(endpoint::EndpointId{}));
}

std::vector<endpoint::PathInfo> QuicConn::paths() const {
  endpoint::SocketAddr remote;
  const auto address = setup_.remote.address();
  if (address.is_v4()) {
    remote = endpoint::SocketAddr::v4(address.to_v4().to_bytes(), setup_.remote.port());
  } else {
    remote = endpoint::SocketAddr::v6(address.to_v6().to_bytes(), setup_.remote.port());
  }
  platform::LockGuard lock(mutex_);
  return {endpoint::PathInfo{remote, close_reason_.has_value()}};
}

bool QuicConn::is_closed() const {
  platform::LockGuard lock(mutex_);
  return close_reason_.has_value();
}

async::Task<std::expected<void, std::string>> QuicConn::handshake() {
  // Sends what is ready, for a client its first Initial; without it the wait could last until a
  // timer fired.
  flush();
  co_await changed_.wait(
      mutex_, [this]() MOX_REQUIRES(mutex_) { return handshake_done_ || close_reason_; });
  platform::LockGuard lock(mutex_);
  // The close is tested first, so a connection that finished its handshake and then closed before
  // this task resumed reports failure.
  if (close_reason_) co_return std::unexpected(close_reason_->to_string());
  co_return std::expected<void, std::string>{};
}

async::Task<CloseReason> QuicConn::closed() {
  co_await changed_.wait(mutex_,
                         [this]() MOX_REQUIRES(mutex_) { return close_reason_.has_value(); });
  platform::LockGuard lock(mutex_);
  // The wait has given up the lock, but finish_close() sets the reason once and does not clear it,
  // so it is still there.
  co_return *close_reason_;
}

}  // namespace mox::net::quic
