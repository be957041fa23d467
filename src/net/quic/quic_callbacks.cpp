/*
 * Routes what ngtcp2 and GnuTLS report into the QuicConn behind their user pointers, and turns the
 * reports into changes of connection and stream state. ngtcp2 calls in through the functions that
 * table() collects, while GnuTLS finds the connection through the reference stored in its session.
 * The stream handlers take mutex_, change the stream's buffers and notify changed_, so that
 * waiting tasks test their conditions again. They lock for themselves, which is why flush() calls
 * ngtcp2's writer without holding mutex_.
 */
#include "quic_callbacks.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include "mox/platform/mutex.hpp"
#include "mox/proto/crypto.hpp"
#include "quic_conn.hpp"

namespace mox::net::quic {

namespace callbacks {
namespace {

// The cast holds because start() gives the connection's own `this` both to ngtcp2 and to
// conn_ref_.
QuicConn& of(void* user_data) { return *static_cast<QuicConn*>(user_data); }

void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  proto::crypto::random_bytes({dest, size});
}

// ngtcp2 chooses the id's length and supplies both buffers. The owner learns the id before this
// returns, so before ngtcp2 can tell the peer of it.
int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size, void* user_data) {
  proto::crypto::random_bytes({cid->data, size});
  cid->datalen = size;
  proto::crypto::random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  of(user_data).on_new_cid(*cid);
  return 0;
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
  return of(user_data).on_handshake_completed();
}

int stream_open(ngtcp2_conn* raw, std::int64_t id, void* user_data) {
  // Buffers are made only for a bidirectional stream of the peer. On a server, id 0 is the
  // client's and passes, while id 1 is the server's own and is skipped.
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(raw, id)) return 0;
  of(user_data).on_stream_open(id);
  return 0;
}

int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* data, std::size_t size, void* user_data, void*) {
  of(user_data).on_stream_data(id, {data, size}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* user_data,
          void*) {
  of(user_data).on_stream_acked(id, offset, size);
  return 0;
}

int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data,
                 void*) {
  of(user_data).on_stream_reset(id);
  return 0;
}

int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                 void*) {
  of(user_data).on_stream_close(id);
  return 0;
}

int more_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  of(user_data).on_more_credit();
  return 0;
}

int more_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  of(user_data).on_more_credit();
  return 0;
}

}  // namespace

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data).raw_conn(); }

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return of(ref->user_data).check_peer();
}

ngtcp2_callbacks table(bool server) {
  ngtcp2_callbacks callbacks{};
  // A server takes its first keys from the client's Initial, a client from the destination id it
  // chose, and only a client can receive a Retry.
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

}  // namespace callbacks

// The connection's handling of what the callbacks report.

void QuicConn::on_new_cid(const ngtcp2_cid& cid) {
  cids_.push_back(cid_key(cid.data, cid.datalen));
  owner_.add_cid(cids_.back(), shared_from_this());
}

int QuicConn::on_handshake_completed() {
  auto alpn = tls::selected_alpn(session_.get());
  // The nonzero result makes ngtcp2 fail the call it is in. handshake_done_ is still false then,
  // so handshake() cannot take this for success.
  if (!alpn) return NGTCP2_ERR_CALLBACK_FAILURE;
  {
    platform::LockGuard lock(mutex_);
    handshake_done_ = true;
    changed_.notify_all(mutex_);
  }
  // The lock is released first, so that the owner can use queries such as remote_id(), which take
  // mutex_.
  if (setup_.server) owner_.accepted(*alpn, shared_from_this());
  return 0;
}

void QuicConn::on_stream_open(std::int64_t id) {
  auto stream = std::make_shared<StreamBuffers>();
  stream->id = id;
  platform::LockGuard lock(mutex_);
  // Both containers share one buffer object and change under one lock: streams_ finds it by id,
  // incoming_ queues it in order of arrival.
  streams_[id] = stream;
  incoming_.push_back(stream);
  changed_.notify_all(mutex_);
}

std::shared_ptr<StreamBuffers> QuicConn::stream_of(std::int64_t id) const {
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second;
}

void QuicConn::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  platform::LockGuard lock(mutex_);
  auto state = stream_of(id);
  if (!state) {
    // A stream nobody reads any more: credit the window at once.
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, data.size());
    // The connection's window is shared by its streams, so bytes thrown away here must be returned
    // to it too, or they would shrink what the others may receive.
    ngtcp2_conn_extend_max_offset(conn_.get(), data.size());
    return;
  }
  // The bytes are copied because ngtcp2's buffer lasts only as long as the callback. A bare FIN
  // comes with no data and adds no piece. Kept bytes are not credited here, so they go on counting
  // against the peer's window.
  if (!data.empty()) state->inbox.emplace_back(data.begin(), data.end());
  if (fin) state->fin = true;
  changed_.notify_all(mutex_);
}

void QuicConn::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
  platform::LockGuard lock(mutex_);
  auto state = stream_of(id);
  if (!state) return;
  state->acked = std::max(state->acked, offset + size);
  // Only wholly acknowledged chunks go. With base 0, chunks of 100 and 50 bytes and acked at 120,
  // the first is dropped and base becomes 100; the second ends at 150 and stays.
  while (!state->chunks.empty() && state->base + state->chunks.front().size() <= state->acked) {
    state->base += state->chunks.front().size();
    state->chunks.pop_front();
  }
  changed_.notify_all(mutex_);
}

void QuicConn::on_stream_reset(std::int64_t id) {
  platform::LockGuard lock(mutex_);
  if (auto state = stream_of(id)) {
    // The first error stays, so a later reset does not hide the earlier cause.
    if (!state->recv_error) state->recv_error = "stream reset by peer";
    changed_.notify_all(mutex_);
  }
}

void QuicConn::on_stream_close(std::int64_t id) {
  platform::LockGuard lock(mutex_);
  auto state = stream_of(id);
  if (!state) return;
  // A direction that ended with its FIN gets no error. Both errors are set before the stream
  // leaves streams_, since finish_close() no longer reaches it afterwards; a holder of the buffers
  // still sees them.
  if (!state->fin && !state->recv_error) state->recv_error = "stream closed";
  if (!state->fin_sent && !state->send_error) state->send_error = "stream closed";
  streams_.erase(id);
  changed_.notify_all(mutex_);
}

void QuicConn::on_more_credit() {
  // The credit itself is not stored: ngtcp2 keeps it, and the woken tasks try again.
  platform::LockGuard lock(mutex_);
  changed_.notify_all(mutex_);
}

}  // namespace mox::net::quic
