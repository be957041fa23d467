/*
 * Hashes bytes with SHA-256 and encodes the digest as hex; text goes through the byte overload, so
 * both forms agree.
 */
#include "release.hpp"

#include "mox/platform/hex.hpp"
#include "mox/platform/text.hpp"
#include "mox/proto/crypto.hpp"

namespace mox::store::release {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return platform::hex::encode(proto::crypto::sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(platform::text::bytes_of(bytes));
}

}  // namespace mox::store::release
