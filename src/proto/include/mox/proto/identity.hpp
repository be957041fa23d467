#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

// Ed25519 identity keys (RFC 8032): making them from seeds, checking public
// keys received from elsewhere, and their lower-case hex form.
namespace mox::proto::identity {

// The length of an ed25519 public key and of the seed of its signing key.
inline constexpr std::size_t kKeyLen = 32;
using KeyBytes = std::array<std::uint8_t, kKeyLen>;

struct IdentityError {
  struct BadHex {
    friend bool operator==(const BadHex&, const BadHex&) = default;
  };
  struct BadLength {
    std::size_t expected = 0;
    std::size_t got = 0;
    friend bool operator==(const BadLength&, const BadLength&) = default;
  };
  struct BadPublicKey {
    friend bool operator==(const BadPublicKey&, const BadPublicKey&) = default;
  };
  using Kind = std::variant<BadHex, BadLength, BadPublicKey>;
  Kind kind;

  // "invalid hex", "bad length: expected {} bytes, got {}", "invalid ed25519 public key".
  std::string to_string() const;

  friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

class SigningKey;

// A point of the curve, kept as the compressed form it was made from.
class PublicKey {
 public:
  friend SigningKey from_seed(const KeyBytes& seed);
  friend std::expected<PublicKey, IdentityError> public_key_from_bytes(const KeyBytes& bytes);

  const KeyBytes& bytes() const { return bytes_; }
  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  explicit PublicKey(const KeyBytes& bytes) : bytes_(bytes) {}
  KeyBytes bytes_;
};

// An Ed25519 key pair made from a 32-byte seed.
class SigningKey {
 public:
  friend SigningKey from_seed(const KeyBytes& seed);

  const KeyBytes& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }

 private:
  SigningKey(const KeyBytes& seed, const PublicKey& pub) : seed_(seed), public_(pub) {}
  KeyBytes seed_;
  PublicKey public_;
};

// A key whose seed comes from the OS's secure random source; a failing source is fatal.
SigningKey generate();
SigningKey from_seed(const KeyBytes& seed);
PublicKey verifying_key(const SigningKey& key);
KeyBytes secret_bytes(const SigningKey& key);
// Fails with BadPublicKey unless the bytes decode to a point of the curve.
[[nodiscard]] std::expected<PublicKey, IdentityError> public_key_from_bytes(const KeyBytes& bytes);
KeyBytes pubkey_bytes(const PublicKey& key);
std::string pubkey_hex(const PublicKey& key);

}  // namespace mox::proto::identity
