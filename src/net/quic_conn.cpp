/*
 * Runs one QUIC connection over ngtcp2 with GnuTLS, turning datagrams and timer events into byte
 * streams that coroutines read and write. Incoming packets enter through on_datagram, ngtcp2 calls
 * back into Callbacks to fill each stream's inbox or release acknowledged chunks, and flush then
 * writes out whatever is due and re-arms the timer. The application side queues bytes or takes
 * them from an inbox, sleeping on changed_ until a callback or a close wakes it. Work on conn_
 * belongs on executor_, so public calls hop there with run_on or post, while mutex_ guards the
 * state that waiters test. Errors and closes end in finish_close, which records the first reason
 * and fails the open streams.
 */
#include "quic_conn.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <chrono>

#include "run_on.hpp"

namespace mox::net::quic {

using endpoint::BiStream;
using endpoint::Bytes;
using endpoint::CloseReason;
using platform::io_fail;
using platform::IoErrorKind;
using platform::IoResult;

namespace {

// Receive window granted to each stream at the start; start lets ngtcp2 grow it to four times
// this, 4 MiB, and the connection window likewise from 16 to 64 MiB.
constexpr std::size_t kStreamWindow = 1 << 20;
constexpr std::size_t kConnWindow = 16 << 20;
constexpr std::size_t kSendQueue = 1 << 20;  // queued unacknowledged bytes per stream
// write_here copies the caller's bytes in pieces of at most this size, so acknowledged memory can
// be released piece by piece.
constexpr std::size_t kChunk = 64 * 1024;
// The largest datagram we send: what any path carries, or on loopback what
// the loopback device carries, where bigger datagrams save most of the cost
// per packet.
constexpr std::size_t kMaxPacket = 1452;
constexpr std::size_t kMaxLoopbackPacket = 65507;
// Bidirectional streams the peer may open at first; it may open no unidirectional ones.
constexpr std::uint64_t kPeerStreams = 256;

// ngtcp2 needs timestamps that never go backwards, so each call into it takes its time from this
// steady clock. Mixing in wall-clock time would break its timers.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Connection ids and reset tokens must not be predictable, so a failing generator ends the process
// instead of leaving the buffer unfilled.
void random_bytes(std::uint8_t* dest, std::size_t size) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, dest, size) < 0) std::terminate();
}

ngtcp2_cid random_cid() {
  std::array<std::uint8_t, kCidLength> bytes{};
  random_bytes(bytes.data(), bytes.size());
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return cid;
}

// The result points into the endpoint and copies nothing, so the endpoint must outlive its use.
// The const_cast is there because ngtcp2_addr holds a non-const pointer.
ngtcp2_addr addr_of(const asio::ip::udp::endpoint& endpoint) {
  return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(endpoint.data())),
          static_cast<ngtcp2_socklen>(endpoint.size())};
}

std::string close_detail(const ngtcp2_connection_close_error& error) {
  std::string detail = fmt::format("transport error 0x{:x}", error.error_code);
  // QUIC carries TLS alerts as transport errors 0x100 to 0x1ff, with the alert number in the low
  // byte. For example 0x12a gives 0x2a, reported as "TLS alert 42" plus its name if GnuTLS has
  // one.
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

// Takes up to max bytes off the front of the inbox; inbox_head counts the bytes already taken from
// the first piece. With pieces of 3 and 5 bytes, take(6) moves out the first, copies 3 bytes of
// the second and leaves inbox_head at 3; a following take(10) returns the last 2. The caller holds
// mutex_, as recv_stream_data appends to the same inbox.
Bytes StreamBuffers::take(std::size_t max) {
  Bytes out;
  while (!inbox.empty() && out.size() < max) {
    auto& front = inbox.front();
    const std::size_t n = std::min(max - out.size(), front.size() - inbox_head);
    if (out.empty() && inbox_head == 0 && n == front.size()) {
      out = std::move(front);  // a whole piece goes without a copy
      inbox.pop_front();
      continue;
    }
    out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(inbox_head),
               front.begin() + static_cast<std::ptrdiff_t>(inbox_head + n));
    inbox_head += n;
    // The offset belongs to the front piece only, so it must go back to 0 whenever that piece is
    // popped.
    if (inbox_head == front.size()) {
      inbox.pop_front();
      inbox_head = 0;
    }
  }
  return out;
}

// The length is passed explicitly because a connection id is binary and may contain zero bytes.
CidKey cid_key(const std::uint8_t* data, std::size_t size) {
  return CidKey(reinterpret_cast<const char*>(data), size);
}

// The callbacks ngtcp2 and GnuTLS make; user data is the connection.
struct Callbacks {
  static QuicConn& of(void* user_data) { return *static_cast<QuicConn*>(user_data); }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data).conn_; }

  // GnuTLS passes only the session, so the connection is found through the conn_ref_ pointer that
  // start stored in it. A non-zero result fails the handshake.
  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return of(ref->user_data).check_peer();
  }

  static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
    random_bytes(dest, size);
  }

  // ngtcp2 asks for further ids during the connection's life. Each is recorded in cids_ and
  // registered with the owner, so that datagrams addressed to it can be matched to this
  // connection.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                     void* user_data) {
    random_bytes(cid->data, size);
    cid->datalen = size;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto& conn = of(user_data);
    conn.cids_.push_back(cid_key(cid->data, cid->datalen));
    conn.owner_.add_cid(conn.cids_.back(), conn.shared_from_this());
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& conn = of(user_data);
    auto alpn = tls::selected_alpn(conn.session_);
    // Without an agreed protocol the handshake must not succeed. The error comes back from the
    // ngtcp2 call in progress and reaches fail.
    if (!alpn) return NGTCP2_ERR_CALLBACK_FAILURE;
    {
      std::lock_guard lock(conn.mutex_);
      conn.handshake_done_ = true;
      conn.changed_.notify_all();
    }
    // Called after the lock's scope has ended, so the owner may use methods such as remote_id that
    // take mutex_ themselves.
    if (conn.setup_.server) conn.owner_.accepted(*alpn, conn.shared_from_this());
    return 0;
  }

  static int stream_open(ngtcp2_conn* raw, std::int64_t id, void* user_data) {
    // Streams we open are entered in streams_ by open_bi_here, so only the peer's bidirectional
    // streams are set up here.
    if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(raw, id)) return 0;
    auto& conn = of(user_data);
    auto stream = std::make_shared<StreamBuffers>();
    stream->id = id;
    std::lock_guard lock(conn.mutex_);
    conn.streams_[id] = stream;
    // The queue shares the buffers with streams_, so a stream that closes before accept_bi reaches
    // it can still be accepted and its data read.
    conn.incoming_.push_back(stream);
    conn.changed_.notify_all();
    return 0;
  }

  // Callers hold mutex_; null means the stream is unknown or already closed.
  static std::shared_ptr<StreamBuffers> stream(QuicConn& conn, std::int64_t id) {
    auto found = conn.streams_.find(id);
    return found == conn.streams_.end() ? nullptr : found->second;
  }

  static int recv_stream_data(ngtcp2_conn* raw, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t size, void* user_data, void*) {
    auto& conn = of(user_data);
    std::lock_guard lock(conn.mutex_);
    auto state = stream(conn, id);
    if (!state) {
      // A stream nobody reads any more: credit the window at once.
      ngtcp2_conn_extend_max_stream_offset(raw, id, size);
      ngtcp2_conn_extend_max_offset(raw, size);
      return 0;
    }
    // No window is credited here. read_here does that once the bytes are taken, so a slow reader
    // holds the peer back instead of letting the inbox grow without limit.
    if (size > 0) state->inbox.emplace_back(data, data + size);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) state->fin = true;
    conn.changed_.notify_all();
    return 0;
  }

  // Releases sent chunks once the peer has them. base is the stream offset of the first byte still
  // held, and only whole chunks go: with base 0, chunks of 100 and 50 bytes and 120 bytes
  // acknowledged, the first is dropped, base becomes 100 and the second stays. ngtcp2 keeps
  // pointers into the chunks for retransmission, so they must not be freed or moved earlier.
  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                   void* user_data, void*) {
    auto& conn = of(user_data);
    std::lock_guard lock(conn.mutex_);
    auto state = stream(conn, id);
    if (!state) return 0;
    state->acked = std::max(state->acked, offset + size);
    while (!state->chunks.empty() && state->base + state->chunks.front().size() <= state->acked) {
      state->base += state->chunks.front().size();
      state->chunks.pop_front();
    }
    // Wakes writers in write_here that wait for room in the send queue.
    conn.changed_.notify_all();
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                          void* user_data, void*) {
    auto& conn = of(user_data);
    std::lock_guard lock(conn.mutex_);
    if (auto state = stream(conn, id)) {
      // The first error is kept. Bytes already in the inbox stay readable, because read_here looks
      // at the inbox before the error.
      if (!state->recv_error) state->recv_error = "stream reset by peer";
      conn.changed_.notify_all();
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                          void* user_data, void*) {
    auto& conn = of(user_data);
    std::lock_guard lock(conn.mutex_);
    auto state = stream(conn, id);
    if (!state) return 0;
    // A side that ended properly, with its FIN received or sent, gets no error. Readers and
    // writers still holding the buffers see the outcome there after the map entry is gone.
    if (!state->fin && !state->recv_error) state->recv_error = "stream closed";
    if (!state->fin_sent && !state->send_error) state->send_error = "stream closed";
    conn.streams_.erase(id);
    conn.changed_.notify_all();
    return 0;
  }

  // Carries no data of its own; it only wakes waiters such as open_bi_here, which then test their
  // condition again.
  static int more_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    auto& conn = of(user_data);
    std::lock_guard lock(conn.mutex_);
    conn.changed_.notify_all();
    return 0;
  }

  static int more_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
    return more_streams(nullptr, 0, user_data);
  }

  static ngtcp2_callbacks table(bool server) {
    // Zeroed first, so callbacks not set below stay null, which ngtcp2 takes as not provided.
    ngtcp2_callbacks callbacks{};
    if (server) {
      callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
      callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = rand;
    callbacks.get_new_connection_id = new_cid;
    callbacks.handshake_completed = handshake_completed;
    callbacks.stream_open = stream_open;
    callbacks.recv_stream_data = recv_stream_data;
    callbacks.acked_stream_data_offset = acked;
    callbacks.stream_reset = stream_reset;
    callbacks.stream_close = stream_close;
    callbacks.extend_max_local_streams_bidi = more_streams;
    callbacks.extend_max_stream_data = more_stream_data;
    return callbacks;
  }
};

QuicConn::QuicConn(async::Executor executor, std::shared_ptr<tls::Identity> identity,
                   ConnOwner& owner, Setup setup)
    : executor_(executor),
      identity_(std::move(identity)),
      owner_(owner),
      setup_(std::move(setup)),
      timer_(executor) {}

// The object must be held by a shared_ptr before it handles packets, because callbacks use
// shared_from_this. If start fails, dropping that pointer frees whatever was already created.
std::expected<std::shared_ptr<QuicConn>, std::string> QuicConn::make(
    async::Executor executor, std::shared_ptr<tls::Identity> identity, ConnOwner& owner,
    Setup setup, const ngtcp2_pkt_hd* initial) {
  std::shared_ptr<QuicConn> conn(
      new QuicConn(executor, std::move(identity), owner, std::move(setup)));
  auto started = conn->start(initial);
  if (!started) return std::unexpected(started.error());
  return conn;
}

// Creates the ngtcp2 connection, then the TLS session, and ties the two together. A server must
// pass the header of the client's first packet in initial; a client's is not read.
std::expected<void, std::string> QuicConn::start(const ngtcp2_pkt_hd* initial) {
  const bool server = setup_.server;
  ngtcp2_path path{addr_of(setup_.local), addr_of(setup_.remote), nullptr};
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.handshake_timeout = std::chrono::nanoseconds(setup_.handshake_timeout).count();
  settings.max_window = 4 * kConnWindow;
  settings.max_stream_window = 4 * kStreamWindow;
  // On loopback ngtcp2 may use the full size from the first packet, so neither its gradual size
  // limit nor path MTU discovery is wanted.
  if (setup_.remote.address().is_loopback()) {
    settings.max_tx_udp_payload_size = kMaxLoopbackPacket;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  // Sized after the loopback choice, since flush offers ngtcp2 the whole of this buffer for each
  // packet.
  packet_.resize(settings.max_tx_udp_payload_size);
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = kPeerStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = std::chrono::nanoseconds(setup_.idle_timeout).count();
  const ngtcp2_callbacks callbacks = Callbacks::table(server);
  const ngtcp2_cid scid = random_cid();
  // Ids are only recorded here; unlike new_cid, start makes no owner_.add_cid call for them.
  cids_.push_back(cid_key(scid.data, scid.datalen));
  int rv = 0;
  if (server) {
    // The server must echo the id the client first chose, which the client checks. That id is also
    // recorded in cids_, as the client keeps using it until it learns ours.
    params.original_dcid = initial->dcid;
    cids_.push_back(cid_key(initial->dcid.data, initial->dcid.datalen));
    rv = ngtcp2_conn_server_new(&conn_, &initial->scid, &scid, &path, initial->version, &callbacks,
                                &settings, &params, nullptr, this);
  } else {
    const ngtcp2_cid dcid = random_cid();
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                &settings, &params, nullptr, this);
  }
  if (rv != 0) return std::unexpected(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  auto session = tls::make_session(*identity_, server, setup_.alpns);
  if (!session) return std::unexpected(session.error());
  session_ = *session;
  conn_ref_ = {Callbacks::get_conn, this};
  // The session keeps a pointer to this member, so the connection must stay at one address for as
  // long as the session lives.
  gnutls_session_set_ptr(session_, &conn_ref_);
  gnutls_session_set_verify_function(session_, Callbacks::verify_peer);
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
              : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) return std::unexpected("tls: QUIC set-up failed");
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// Either handle may be null when start failed part-way.
QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

// Runs inside the handshake, from within an ngtcp2 call, and takes mutex_, so such calls must be
// made without holding it. The text left in peer_problem_ is what fail reports in place of a
// general TLS error.
int QuicConn::check_peer() {
  auto id = tls::peer_id(session_);
  if (!id) {
    peer_problem_ = "peer presented no ed25519 raw public key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (setup_.expected && *id != *setup_.expected) {
    peer_problem_ =
        fmt::format("peer key {} is not the id {}", id_hex(*id), id_hex(*setup_.expected));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  std::lock_guard lock(mutex_);
  remote_id_ = *id;
  return 0;
}

// Until the handshake has proved the peer's key, this gives the id we expected, or a default id if
// none was expected.
endpoint::EndpointId QuicConn::remote_id() const {
  std::lock_guard lock(mutex_);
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
  std::lock_guard lock(mutex_);
  return {endpoint::PathInfo{remote, close_reason_.has_value()}};
}

// Must run on executor_, as it uses conn_ directly. Flushing after each packet sends
// acknowledgements and data that the packet made possible, and re-arms the timer.
void QuicConn::on_datagram(std::span<const std::uint8_t> bytes) {
  if (close_reason_) return;
  ngtcp2_path path{addr_of(setup_.local), addr_of(setup_.remote), nullptr};
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, bytes.data(), bytes.size(), now());
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

// Turns an ngtcp2 error into a close reason. When the peer has closed, or on an idle or handshake
// time-out, nothing is sent; for other errors a close packet goes out first.
void QuicConn::fail(int error) {
  CloseReason reason;
  reason.origin = CloseReason::Origin::Transport;
  if (error == NGTCP2_ERR_DRAINING || error == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error peer{};
    ngtcp2_conn_get_connection_close_error(conn_, &peer);
    // Only an application close carries the peer's own code and reason bytes; transport closes
    // become text in detail.
    if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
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
    reason.detail =
        peer_problem_.empty() ? fmt::format("quic: {}", ngtcp2_strerror(error)) : peer_problem_;
    // Tell the peer why, as far as ngtcp2 knows.
    ngtcp2_connection_close_error mine{};
    if (error == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &mine, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&mine, error, nullptr, 0);
    }
    std::array<std::uint8_t, kMaxPacket> packet{};
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(),
                                                      packet.size(), &mine, now());
    if (n > 0) owner_.send_datagram(setup_.remote, {packet.data(), static_cast<std::size_t>(n)});
  }
  finish_close(std::move(reason));
}

// The common end of local closes, peer closes and failures. The first reason wins, so a second
// call changes nothing and does not tell the owner again.
void QuicConn::finish_close(CloseReason reason) {
  timer_.cancel();
  {
    std::lock_guard lock(mutex_);
    if (close_reason_) return;
    close_reason_ = std::move(reason);
    const std::string text = close_reason_->to_string();
    for (auto& [id, stream] : streams_) {
      // A stream whose FIN has arrived keeps its proper end, so a reader still gets the remaining
      // bytes and then end of stream.
      if (!stream->recv_error && !stream->fin) stream->recv_error = text;
      if (!stream->send_error) stream->send_error = text;
    }
    changed_.notify_all();
  }
  // Comes last and outside the lock, so the owner may call back into the connection.
  owner_.forget(*this);
}

// Sends the application's code and reason if ngtcp2 can write a packet, and closes locally either
// way.
void QuicConn::close_now(std::uint64_t code, std::span<const std::uint8_t> reason) {
  if (close_reason_) return;
  ngtcp2_connection_close_error mine{};
  ngtcp2_connection_close_error_set_application_error(&mine, code, reason.data(), reason.size());
  std::array<std::uint8_t, kMaxPacket> packet{};
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(),
                                                    packet.size(), &mine, now());
  if (n > 0) owner_.send_datagram(setup_.remote, {packet.data(), static_cast<std::size_t>(n)});
  CloseReason local;
  local.origin = CloseReason::Origin::Local;
  local.code = code;
  local.reason.assign(reason.begin(), reason.end());
  finish_close(std::move(local));
}

// The reason is copied because the span may be gone when the posted work runs; self keeps the
// connection alive until then.
void QuicConn::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  asio::post(executor_,
             [self = shared_from_this(), code, bytes = Bytes(reason.begin(), reason.end())] {
               self->close_now(code, bytes);
             });
}

// Writes packets until nothing more can go. Each round offers ngtcp2 one stream with unsent bytes
// or an unsent FIN, or no stream at all, so that acknowledgements, handshake data and window
// updates still get out. mutex_ must not be held, since fail and the error path below lock it.
void QuicConn::flush() {
  if (close_reason_) return;
  // Lasts for this call only. A larger window arrives by on_datagram, whose flush tries these
  // streams again.
  std::vector<std::int64_t> blocked;
  for (;;) {
    std::shared_ptr<StreamBuffers> stream;
    for (auto& [id, candidate] : streams_) {
      const bool has_data =
          candidate->sent < candidate->total || (candidate->fin_wanted && !candidate->fin_sent);
      if (has_data && !candidate->send_error &&
          std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
        stream = candidate;
        break;
      }
    }
    std::vector<ngtcp2_vec> data;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (stream) {
      // Walks the held chunks to find the first unsent byte. With base 100, two chunks of 50 and
      // sent at 120, the first chunk skips 20 and gives 30 bytes, and the second gives all 50.
      std::uint64_t offset = stream->base;
      for (auto& chunk : stream->chunks) {
        const std::uint64_t end = offset + chunk.size();
        if (end > stream->sent) {
          const std::size_t skip = stream->sent > offset ? stream->sent - offset : 0;
          data.push_back({chunk.data() + skip, chunk.size() - skip});
        }
        offset = end;
        if (data.size() == 16) break;
      }
      // offset equals total only if the walk reached the last queued byte. After stopping at 16
      // pieces with more behind them, FIN must wait for a later round.
      if (stream->fin_wanted && offset == stream->total) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    // Stays -1 if no stream frame went into the packet; 0 is a real result, as for a FIN without
    // data.
    ngtcp2_ssize accepted = -1;
    const auto n = ngtcp2_conn_writev_stream(
        conn_, &storage.path, &info, packet_.data(), packet_.size(), &accepted, flags,
        stream ? stream->id : -1, data.data(), data.size(), now());
    if (n < 0) {
      if (stream && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.push_back(stream->id);
        continue;
      }
      if (stream && n == NGTCP2_ERR_STREAM_SHUT_WR) {
        // The peer asked us to stop; ngtcp2 has reset the stream.
        std::lock_guard lock(mutex_);
        // Setting the error also takes the stream out of the selection above, so the loop cannot
        // pick it again.
        stream->send_error = "stream stopped by peer";
        changed_.notify_all();
        continue;
      }
      fail(static_cast<int>(n));
      return;
    }
    if (stream && accepted >= 0) {
      stream->sent += static_cast<std::uint64_t>(accepted);
      // FIN counts as sent only when all the bytes went with it; if ngtcp2 took just part, the
      // next round offers the rest with FIN again.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->total) {
        stream->fin_sent = true;
      }
    }
    if (n == 0) {
      if (stream && accepted < 0) {
        // Nothing fitted now (congestion); try again when the timer or an ack comes.
        break;
      }
      if (!stream) break;
      continue;
    }
    owner_.send_datagram(setup_.remote, {packet_.data(), static_cast<std::size_t>(n)});
  }
  arm_timer();
}

// For example, armed for 500 with a new expiry of 800, the timer stays, fires at 500, and the
// flush that follows arms it for 800. A new expiry of 300 replaces it at once.
void QuicConn::arm_timer() {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // A timer set for no later than the new expiry stays: it comes early at
  // worst, and resetting it on every packet would cost a system call each.
  if (expiry == UINT64_MAX || expiry >= armed_for_) return;
  armed_for_ = expiry;
  const ngtcp2_tstamp current = now();
  const auto wait = std::chrono::nanoseconds(expiry > current ? expiry - current : 0);
  timer_.expires_after(wait);
  // Holds only a weak pointer, so a pending timer does not keep the connection alive. Re-arming or
  // closing cancels the wait, and the handler then returns on the error.
  timer_.async_wait([weak = weak_from_this()](std::error_code error) {
    auto self = weak.lock();
    if (error || !self || self->close_reason_) return;
    // Cleared before anything else, or the flush below would take the spent timer for a pending
    // one and arm none.
    self->armed_for_ = UINT64_MAX;
    const int rv = ngtcp2_conn_handle_expiry(self->conn_, now());
    if (rv != 0) {
      self->fail(rv);
      return;
    }
    self->flush();
  });
}

// The first flush is what sends a client's opening packet. It is called directly, so the caller
// must already be on executor_.
async::Task<std::expected<void, std::string>> QuicConn::handshake() {
  flush();
  co_await changed_.wait(mutex_, [this] { return handshake_done_ || close_reason_; });
  std::lock_guard lock(mutex_);
  if (close_reason_) co_return std::unexpected(close_reason_->to_string());
  co_return std::expected<void, std::string>{};
}

async::Task<IoResult<BiStream>> QuicConn::open_bi() {
  return async::run_on(executor_, open_bi_here());
}

// Opens a stream, waiting while the peer's stream limit is used up. The peer learns of the stream
// only once something is sent on it.
async::Task<IoResult<BiStream>> QuicConn::open_bi_here() {
  for (;;) {
    if (close_reason_) co_return io_fail(IoErrorKind::Other, close_reason_->to_string());
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto stream = std::make_shared<StreamBuffers>();
      stream->id = id;
      {
        std::lock_guard lock(mutex_);
        streams_[id] = stream;
      }
      co_return halves(stream);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return io_fail(IoErrorKind::Other, fmt::format("quic: {}", ngtcp2_strerror(rv)));
    }
    // The loop tries again after waking, because another waiter may have taken the new slot first.
    const std::uint64_t left = ngtcp2_conn_get_streams_bidi_left(conn_);
    co_await changed_.wait(mutex_, [this, left] {
      return close_reason_ || ngtcp2_conn_get_streams_bidi_left(conn_) > left;
    });
  }
}

async::Task<IoResult<BiStream>> QuicConn::accept_bi() {
  co_await changed_.wait(mutex_, [this] { return !incoming_.empty() || close_reason_; });
  std::unique_lock lock(mutex_);
  // Streams that arrived before a close are still handed out; the close is reported only when the
  // queue is empty.
  if (incoming_.empty()) co_return io_fail(IoErrorKind::Other, close_reason_->to_string());
  auto stream = incoming_.front();
  incoming_.pop_front();
  lock.unlock();
  co_return halves(stream);
}

async::Task<CloseReason> QuicConn::closed() {
  co_await changed_.wait(mutex_, [this] { return close_reason_.has_value(); });
  std::lock_guard lock(mutex_);
  co_return *close_reason_;
}

async::Task<IoResult<>> QuicConn::write(std::shared_ptr<StreamBuffers> stream,
                                        std::span<const std::uint8_t> bytes) {
  return async::run_on(executor_, write_here(std::move(stream), bytes));
}

// Queues the bytes and returns without waiting for their acknowledgement. They are copied chunk by
// chunk between waits, so the caller must keep the span valid until the task ends.
async::Task<IoResult<>> QuicConn::write_here(std::shared_ptr<StreamBuffers> stream,
                                             std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // The limit is tested before a chunk is added, so the queue can pass it: with 1,048,575 bytes
    // held, another 65,536 still go in, making 1,114,111.
    co_await changed_.wait(
        mutex_, [&] { return stream->send_error || stream->total - stream->base < kSendQueue; });
    if (stream->send_error) co_return io_fail(IoErrorKind::Other, *stream->send_error);
    if (stream->fin_wanted) co_return io_fail(IoErrorKind::Other, "stream already finished");
    const std::size_t size = std::min(bytes.size(), kChunk);
    stream->chunks.emplace_back(bytes.begin(), bytes.begin() + size);
    stream->total += size;
    bytes = bytes.subspan(size);
    flush();
  }
  co_return IoResult<>{};
}

async::Task<IoResult<>> QuicConn::finish(std::shared_ptr<StreamBuffers> stream) {
  return async::run_on(executor_, finish_here(std::move(stream)));
}

async::Task<IoResult<>> QuicConn::finish_here(std::shared_ptr<StreamBuffers> stream) {
  if (stream->fin_wanted) co_return io_fail(IoErrorKind::Other, "stream already finished");
  if (stream->send_error) co_return io_fail(IoErrorKind::Other, *stream->send_error);
  // Bytes queued earlier still go out first, as flush attaches FIN only after the last of them.
  // Later writes and a second finish are refused.
  stream->fin_wanted = true;
  flush();
  co_return IoResult<>{};
}

async::Task<IoResult<std::optional<Bytes>>> QuicConn::read(std::shared_ptr<StreamBuffers> stream,
                                                           std::size_t max) {
  return async::run_on(executor_, read_here(std::move(stream), max));
}

// Returns up to max bytes as soon as some are there, an empty optional at the end of the stream,
// or the error. Buffered bytes come before both, even after the connection has closed.
async::Task<IoResult<std::optional<Bytes>>> QuicConn::read_here(
    std::shared_ptr<StreamBuffers> stream, std::size_t max) {
  co_await changed_.wait(
      mutex_, [&] { return !stream->inbox.empty() || stream->fin || stream->recv_error; });
  std::unique_lock lock(mutex_);
  if (stream->inbox.empty()) {
    if (stream->fin) co_return std::optional<Bytes>{};
    co_return io_fail(IoErrorKind::Other, *stream->recv_error);
  }
  Bytes chunk = stream->take(max);
  const std::size_t size = chunk.size();
  // Released before flush, which may lock mutex_ itself.
  lock.unlock();
  if (!close_reason_) {
    // Credit the peer with what the reader took.
    ngtcp2_conn_extend_max_stream_offset(conn_, stream->id, size);
    ngtcp2_conn_extend_max_offset(conn_, size);
    flush();
  }
  co_return std::optional<Bytes>(std::move(chunk));
}

void QuicConn::drop_send(std::shared_ptr<StreamBuffers> stream) {
  asio::post(executor_, [self = shared_from_this(), stream] {
    // After finish the queued bytes and FIN must still be delivered, so only an unfinished stream
    // is reset.
    if (self->close_reason_ || stream->fin_wanted || stream->send_error) return;
    stream->send_error = "stream reset";
    ngtcp2_conn_shutdown_stream_write(self->conn_, stream->id, 0);
    self->flush();
  });
}

void QuicConn::drop_recv(std::shared_ptr<StreamBuffers> stream) {
  asio::post(executor_, [self = shared_from_this(), stream] {
    // Once FIN has arrived there is nothing left to ask the peer to stop.
    if (self->close_reason_ || stream->fin) return;
    ngtcp2_conn_shutdown_stream_read(self->conn_, stream->id, 0);
    self->flush();
  });
}

}  // namespace mox::net::quic
