/*
 * Makes Ed25519 key pairs from seeds and admits outside public keys only after a curve check. A
 * PublicKey thus comes either from from_seed, which derives it, or from public_key_from_bytes,
 * which tests it. A SigningKey keeps the seed and the public half, and the same seed gives the
 * same pair.
 */
#include "mox/proto/identity.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "edwards_point.hpp"
#include "mox/platform/hex.hpp"
#include "mox/proto/crypto.hpp"
#include "mox/proto/sodium.hpp"

namespace mox::proto::identity {

namespace {

std::string text_of(const IdentityError::BadHex&) { return "invalid hex"; }
std::string text_of(const IdentityError::BadLength& e) {
  return fmt::format("bad length: expected {} bytes, got {}", e.expected, e.got);
}
std::string text_of(const IdentityError::BadPublicKey&) { return "invalid ed25519 public key"; }

}  // namespace

std::string IdentityError::to_string() const {
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

SigningKey generate() {
  KeyBytes seed{};
  crypto::random_bytes(seed);
  return from_seed(seed);
}

SigningKey from_seed(const KeyBytes& seed) {
  sodium::ensure_ready();
  KeyBytes pub{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pub.data(), secret, seed.data());
  // libsodium's expanded secret key is needed only as an output buffer, so it is wiped before the
  // stack frame goes. sodium_memzero is used because a plain memset of a dying local may be
  // optimised away.
  sodium_memzero(secret, sizeof secret);
  return SigningKey(seed, PublicKey(pub));
}

PublicKey verifying_key(const SigningKey& key) { return key.public_key(); }

KeyBytes secret_bytes(const SigningKey& key) { return key.seed(); }

std::expected<PublicKey, IdentityError> public_key_from_bytes(const KeyBytes& bytes) {
  if (!is_curve_point(bytes)) return std::unexpected(IdentityError{IdentityError::BadPublicKey{}});
  return PublicKey(bytes);
}

KeyBytes pubkey_bytes(const PublicKey& key) { return key.bytes(); }

std::string pubkey_hex(const PublicKey& key) { return platform::hex::encode(key.bytes()); }

}  // namespace mox::proto::identity
