#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

// The callbacks ngtcp2 and GnuTLS make into a connection; user data is the
// connection, and each callback hands what it reports to the connection's
// handler of it.
namespace mox::net::quic::callbacks {

// ngtcp2's callbacks for a server or a client connection.
ngtcp2_callbacks table(bool server);
// The ngtcp2 connection of the reference GnuTLS's session points to.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
// GnuTLS's check of the peer's certificate.
int verify_peer(gnutls_session_t session);

}  // namespace mox::net::quic::callbacks
