/*
 * Connects ngtcp2's callbacks to a QuicConn. The table built at the end pairs the crypto library's
 * ready-made functions with the handlers here for randomness, connection ids, the handshake and
 * stream events. Stream handlers recover the connection from the user pointer, change its stream
 * buffers under its mutex and notify its waiters. A peer's stream begins in stream_open, is fed by
 * recv_stream_data and leaves the map in stream_close, while its buffers live on for whoever still
 * holds them.
 */
#include "quic_callbacks.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <mutex>

#include "mox/proto/crypto.hpp"
#include "quic_conn.hpp"
#include "quic_ngtcp2.hpp"

namespace mox::net::quic {

QuicConn& Callbacks::of(void* user_data) { return *static_cast<QuicConn*>(user_data); }

ngtcp2_conn* Callbacks::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return of(ref->user_data).conn_.get();
}

int Callbacks::verify_peer(gnutls_session_t session) {
  // The session pointer must be set to the connection reference before the handshake. A nonzero
  // result makes GnuTLS abort it.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return of(ref->user_data).check_peer();
}

void Callbacks::rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  proto::crypto::random_bytes({dest, size});
}

int Callbacks::new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                       void* user_data) {
  proto::crypto::random_bytes({cid->data, size});
  cid->datalen = size;
  proto::crypto::random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  auto& conn = of(user_data);
  conn.cids_.push_back(cid_key(cid->data, cid->datalen));
  // shared_from_this needs the connection to be held by a shared_ptr already when ngtcp2 asks for
  // an id.
  conn.owner_.add_cid(conn.cids_.back(), conn.shared_from_this());
  return 0;
}

int Callbacks::handshake_completed(ngtcp2_conn*, void* user_data) {
  auto& conn = of(user_data);
  auto alpn = tls::selected_alpn(conn.session_.get());
  if (!alpn) return NGTCP2_ERR_CALLBACK_FAILURE;
  {
    // Released before owner_.accepted, so the owner is called without this mutex held.
    std::lock_guard lock(conn.mutex_);
    conn.handshake_done_ = true;
    conn.changed_.notify_all();
  }
  if (conn.setup_.server) conn.owner_.accepted(*alpn, conn.shared_from_this());
  return 0;
}

int Callbacks::stream_open(ngtcp2_conn* raw, std::int64_t id, void* user_data) {
  // The low two bits of a stream id tell its kind: on a server, 0 and 4 pass as the client's
  // two-way streams, while 2 is one-way and skipped.
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(raw, id)) return 0;
  auto& conn = of(user_data);
  auto stream = std::make_shared<StreamBuffers>();
  stream->id = id;
  std::lock_guard lock(conn.mutex_);
  conn.streams_[id] = stream;
  conn.incoming_.push_back(stream);
  conn.changed_.notify_all();
  return 0;
}

// The caller must hold conn.mutex_. Null means an id that was not registered or is closed already.
std::shared_ptr<StreamBuffers> Callbacks::stream(QuicConn& conn, std::int64_t id) {
  auto found = conn.streams_.find(id);
  return found == conn.streams_.end() ? nullptr : found->second;
}

int Callbacks::recv_stream_data(ngtcp2_conn* raw, std::uint32_t flags, std::int64_t id,
                                std::uint64_t, const std::uint8_t* data, std::size_t size,
                                void* user_data, void*) {
  auto& conn = of(user_data);
  std::lock_guard lock(conn.mutex_);
  auto state = stream(conn, id);
  if (!state) {
    // A stream nobody reads any more: credit the window at once.
    ngtcp2_conn_extend_max_stream_offset(raw, id, size);
    // The connection's window is shared by all streams, so it needs these bytes back too.
    ngtcp2_conn_extend_max_offset(raw, size);
    return 0;
  }
  // Copied, because ngtcp2's buffer is valid only during the call. A bare FIN has size 0 and adds
  // no chunk.
  if (size > 0) state->inbox.emplace_back(data, data + size);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) state->fin = true;
  conn.changed_.notify_all();
  return 0;
}

int Callbacks::acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                     void* user_data, void*) {
  auto& conn = of(user_data);
  std::lock_guard lock(conn.mutex_);
  auto state = stream(conn, id);
  if (!state) return 0;
  state->acked = std::max(state->acked, offset + size);
  // Frees only whole chunks, as ngtcp2 may resend from them until they are acknowledged. With
  // chunks of 100 and 50 bytes and acked at 120, the first goes and base becomes 100; the second
  // waits for 150.
  while (!state->chunks.empty() && state->base + state->chunks.front().size() <= state->acked) {
    state->base += state->chunks.front().size();
    state->chunks.pop_front();
  }
  conn.changed_.notify_all();
  return 0;
}

int Callbacks::stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                            void* user_data, void*) {
  auto& conn = of(user_data);
  std::lock_guard lock(conn.mutex_);
  if (auto state = stream(conn, id)) {
    // The first error stays, and data already in the inbox is not touched.
    if (!state->recv_error) state->recv_error = "stream reset by peer";
    conn.changed_.notify_all();
  }
  return 0;
}

int Callbacks::stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                            void* user_data, void*) {
  auto& conn = of(user_data);
  std::lock_guard lock(conn.mutex_);
  auto state = stream(conn, id);
  if (!state) return 0;
  // A direction that already ended properly gets no error; only an unfinished one is marked.
  if (!state->fin && !state->recv_error) state->recv_error = "stream closed";
  if (!state->fin_sent && !state->send_error) state->send_error = "stream closed";
  conn.streams_.erase(id);
  conn.changed_.notify_all();
  return 0;
}

int Callbacks::more_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  auto& conn = of(user_data);
  std::lock_guard lock(conn.mutex_);
  // Stores nothing: ngtcp2 keeps the new limit, and waiters are only woken to look again.
  conn.changed_.notify_all();
  return 0;
}

int Callbacks::more_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  return more_streams(nullptr, 0, user_data);
}

ngtcp2_callbacks Callbacks::table(bool server) {
  ngtcp2_callbacks callbacks{};
  // A Retry goes only from server to client, so just the client handles one.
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

}  // namespace mox::net::quic
