#include "mox/store/release.hpp"

#include <openssl/evp.h>

#include <array>

#include "mox/platform/fatal.hpp"

namespace mox::store::release {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return proto::identity::hex_encode(bytes);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    platform::fatal("SHA-256 is not available");
  return hex_encode(digest);
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace mox::store::release
