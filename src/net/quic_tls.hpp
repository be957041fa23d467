#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/net/peer_addr.hpp"
#include "mox/proto/identity.hpp"

// TLS 1.3 for the QUIC endpoint: both sides present an ed25519 raw public key,
// which is the endpoint's id, and ALPN is mandatory.
namespace mox::net::quic::tls {

// The endpoint's ed25519 key pair with the credentials that present it.
class Identity {
 public:
  // A fresh key pair.
  static std::expected<std::shared_ptr<Identity>, std::string> generate();
  // The key pair of `key`, such as the machine's node key.
  static std::expected<std::shared_ptr<Identity>, std::string> of(
      const proto::identity::SigningKey& key);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const endpoint::EndpointId& id() const { return id_; }
  gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  Identity() = default;
  // Presents `key_`, which the credentials take over.
  std::expected<void, std::string> present();
  endpoint::EndpointId id_;
  gnutls_privkey_t key_ = nullptr;
  gnutls_pcert_st pcert_{};
  bool pcert_set_ = false;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// A session set up for QUIC on one side. `alpns`: those we offer (client: one)
// or serve (server). The certificate check calls back through the session's
// pointer, which the caller sets.
std::expected<gnutls_session_t, std::string> make_session(const Identity& identity, bool server,
                                                          const std::vector<std::string>& alpns);

// The id the peer presented, once its certificate arrived; none when it is not
// an ed25519 raw public key.
std::optional<endpoint::EndpointId> peer_id(gnutls_session_t session);

// The protocol both sides agreed on.
std::optional<std::string> selected_alpn(gnutls_session_t session);

}  // namespace mox::net::quic::tls
