#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mox/net/peer_addr.hpp"
#include "mox/proto/identity.hpp"

// TLS 1.3 for the QUIC endpoint: both sides present an ed25519 raw public key,
// which is the endpoint's id, and ALPN is mandatory.
namespace mox::net::quic::tls {

struct SessionDelete {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDelete>;

// The endpoint's ed25519 key pair with the credentials that present it.
class Identity {
 public:
  // A fresh key pair.
  [[nodiscard]] static std::expected<std::shared_ptr<Identity>, std::string> generate();
  // The key pair of `key`, such as the machine's node key.
  [[nodiscard]] static std::expected<std::shared_ptr<Identity>, std::string> of(
      const proto::identity::SigningKey& key);

  const endpoint::EndpointId& id() const { return id_; }
  gnutls_certificate_credentials_t credentials() const { return credentials_.get(); }

 private:
  struct KeyDelete {
    void operator()(gnutls_privkey_t key) const { gnutls_privkey_deinit(key); }
  };
  // Deinitialises the certificate in place; its storage is the identity's.
  struct PcertDeinit {
    void operator()(gnutls_pcert_st* pcert) const { gnutls_pcert_deinit(pcert); }
  };
  struct CredentialsDelete {
    void operator()(gnutls_certificate_credentials_t credentials) const {
      gnutls_certificate_free_credentials(credentials);
    }
  };

  Identity() = default;
  // Starts with an initialised, empty key.
  [[nodiscard]] std::expected<void, std::string> init_key();
  // Presents `key_`, which the credentials take over.
  [[nodiscard]] std::expected<void, std::string> present();
  endpoint::EndpointId id_;
  // Until the credentials own them: the key and the certificate.
  std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, KeyDelete> key_;
  gnutls_pcert_st pcert_{};
  std::unique_ptr<gnutls_pcert_st, PcertDeinit> pcert_owned_;
  std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDelete>
      credentials_;
};

// A session set up for QUIC on one side. `alpns`: those we offer (client: one)
// or serve (server). The certificate check calls back through the session's
// pointer, which the caller sets.
[[nodiscard]] std::expected<Session, std::string> make_session(
    const Identity& identity, bool server, const std::vector<std::string>& alpns);

// The id the peer presented, once its certificate arrived; none when it is not
// an ed25519 raw public key.
std::optional<endpoint::EndpointId> peer_id(gnutls_session_t session);

// The protocol both sides agreed on.
std::optional<std::string> selected_alpn(gnutls_session_t session);

}  // namespace mox::net::quic::tls
