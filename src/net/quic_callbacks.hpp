#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// The callbacks ngtcp2 and GnuTLS make into a connection; user data is the
// connection. A friend of the connection, so each reaches the state it changes.
namespace mox::net::quic {

class QuicConn;
struct StreamBuffers;

struct Callbacks {
  // ngtcp2's callbacks for a server or a client connection.
  static ngtcp2_callbacks table(bool server);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_peer(gnutls_session_t session);

 private:
  static QuicConn& of(void* user_data);
  static std::shared_ptr<StreamBuffers> stream(QuicConn& conn, std::int64_t id);
  static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*);
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                     void* user_data);
  static int handshake_completed(ngtcp2_conn*, void* user_data);
  static int stream_open(ngtcp2_conn* raw, std::int64_t id, void* user_data);
  static int recv_stream_data(ngtcp2_conn* raw, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t size, void* user_data, void*);
  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                   void* user_data, void*);
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                          void* user_data, void*);
  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                          void* user_data, void*);
  static int more_streams(ngtcp2_conn*, std::uint64_t, void* user_data);
  static int more_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*);
};

}  // namespace mox::net::quic
