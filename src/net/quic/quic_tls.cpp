/*
 * Builds the TLS side of a connection, in which a peer is known by a raw Ed25519 public key and
 * not by a certificate chain. Identity turns a signing key into GnuTLS credentials: of() loads the
 * key, then present() derives the public key and the id from it and fills the credentials.
 * make_session() sets up a session on them, and peer_id() and selected_alpn() read what the
 * handshake settled.
 */
#include "quic_tls.hpp"

#include <cstring>
#include <memory>
#include <type_traits>

#include "fmt/format.h"

namespace mox::net::quic::tls {
namespace {

// QUIC requires TLS 1.3 and forbids its middlebox compatibility mode. Raw public keys are the only
// certificate type offered for either side, so a peer that has just X.509 cannot agree with us.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::string failure(std::string_view what, int rv) {
  return fmt::format("{}: {}", what, gnutls_strerror(rv));
}

struct PubkeyDelete {
  void operator()(gnutls_pubkey_t key) const { gnutls_pubkey_deinit(key); }
};
using Pubkey = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubkeyDelete>;

// The bytes GnuTLS allocated for a datum it filled.
struct DatumFree {
  void operator()(unsigned char* data) const { gnutls_free(data); }
};
using DatumBytes = std::unique_ptr<unsigned char, DatumFree>;

// For Ed25519 GnuTLS gives the whole public key as x and has no y, hence the null. Curve and size
// are checked before the copy into the fixed-size id.
std::optional<endpoint::EndpointId> raw_ed25519(gnutls_pubkey_t key) {
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{};
  if (gnutls_pubkey_export_ecc_raw2(key, &curve, &x, nullptr, 0) < 0) return std::nullopt;
  // Owned at once, so that the early return below frees it too.
  const DatumBytes owned(x.data);
  if (curve != GNUTLS_ECC_CURVE_ED25519 || x.size != proto::identity::kKeyLen) return std::nullopt;
  endpoint::EndpointId id;
  std::memcpy(id.bytes.data(), x.data, proto::identity::kKeyLen);
  return id;
}

}  // namespace

std::expected<void, std::string> Identity::init_key() {
  gnutls_privkey_t key = nullptr;
  const int rv = gnutls_privkey_init(&key);
  if (rv < 0) return std::unexpected(failure("key", rv));
  key_.reset(key);
  return {};
}

std::expected<std::shared_ptr<Identity>, std::string> Identity::generate() {
  // Its seed from the system's one source of random bytes, as every key of ours.
  return of(proto::identity::generate());
}

std::expected<std::shared_ptr<Identity>, std::string> Identity::of(
    const proto::identity::SigningKey& key) {
  std::shared_ptr<Identity> identity(new Identity());
  if (auto ready = identity->init_key(); !ready) return std::unexpected(ready.error());
  auto pub = proto::identity::pubkey_bytes(proto::identity::verifying_key(key));
  auto seed = key.seed();
  const gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  const gnutls_datum_t k{seed.data(), static_cast<unsigned>(seed.size())};
  const int rv = gnutls_privkey_import_ecc_raw(identity->key_.get(), GNUTLS_ECC_CURVE_ED25519, &x,
                                               nullptr, &k);
  // Wiped before rv is looked at, so a failed import clears the seed as well. A plain memset of a
  // buffer not read again may be optimised away.
  gnutls_memset(seed.data(), 0, seed.size());
  if (rv < 0) return std::unexpected(failure("key import", rv));
  auto presented = identity->present();
  if (!presented) return std::unexpected(presented.error());
  return identity;
}

// Ownership moves step by step: key, public key and certificate each keep a guard until the call
// that takes them over has succeeded. Releasing a guard earlier would leak on failure; not
// releasing it would free the object twice.
std::expected<void, std::string> Identity::present() {
  gnutls_pubkey_t raw = nullptr;
  int rv = gnutls_pubkey_init(&raw);
  if (rv < 0) return std::unexpected(failure("public key", rv));
  Pubkey pub(raw);
  rv = gnutls_pubkey_import_privkey(pub.get(), key_.get(), 0, 0);
  auto id = rv < 0 ? std::nullopt : raw_ed25519(pub.get());
  if (!id) return std::unexpected(failure("public key", rv));
  rv = gnutls_pcert_import_rawpk(&pcert_, pub.get(), 0);
  if (rv < 0) return std::unexpected(failure("public key", rv));
  // The certificate took the public key.
  (void)pub.release();
  pcert_owned_.reset(&pcert_);
  id_ = *id;
  gnutls_certificate_credentials_t credentials = nullptr;
  rv = gnutls_certificate_allocate_credentials(&credentials);
  if (rv < 0) return std::unexpected(failure("credentials", rv));
  credentials_.reset(credentials);
  rv = gnutls_certificate_set_key(credentials_.get(), nullptr, 0, &pcert_, 1, key_.get());
  if (rv < 0) return std::unexpected(failure("credentials", rv));
  // The credentials own key and certificate from here on.
  (void)key_.release();
  (void)pcert_owned_.release();
  return {};
}

std::expected<Session, std::string> make_session(const Identity& identity, bool server,
                                                 const std::vector<std::string>& alpns) {
  gnutls_session_t raw = nullptr;
  // Raw keys must be enabled here as well as in the priorities. QUIC does not use TLS's
  // EndOfEarlyData message, which the last flag leaves out.
  const unsigned flags =
      (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&raw, flags);
  if (rv < 0) return std::unexpected(failure("tls session", rv));
  Session owned(raw);
  gnutls_session_t session = owned.get();
  auto fail = [&](std::string_view what) { return std::unexpected(failure(what, rv)); };
  rv = gnutls_priority_set_direct(session, kPriorities, nullptr);
  if (rv < 0) return fail("tls priorities");
  // The session keeps a pointer to the credentials, so the identity must outlive it.
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, identity.credentials());
  if (rv < 0) return fail("tls credentials");
  // A client shows its key only on request; without this the server would not learn the client's
  // id.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protocols;
  for (const auto& alpn : alpns) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())});
  }
  // Mandatory, so a handshake with no protocol in common fails instead of going on without one.
  rv =
      gnutls_alpn_set_protocols(session, protocols.data(), protocols.size(), GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return fail("alpn");
  return owned;
}

// Empty unless the peer showed exactly one raw key and that key is Ed25519. This tells who the
// peer is; comparing it with an expected id is left to the caller.
std::optional<endpoint::EndpointId> peer_id(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return std::nullopt;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count != 1) return std::nullopt;
  gnutls_pubkey_t raw = nullptr;
  if (gnutls_pubkey_init(&raw) < 0) return std::nullopt;
  const Pubkey key(raw);
  if (gnutls_pubkey_import(key.get(), &certs[0], GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
  return raw_ed25519(key.get());
}

std::optional<std::string> selected_alpn(gnutls_session_t session) {
  gnutls_datum_t protocol{};
  if (gnutls_alpn_get_selected_protocol(session, &protocol) < 0) return std::nullopt;
  // Copied, since the datum points into memory of the session.
  return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

}  // namespace mox::net::quic::tls
