/*
 * Checks the digest, HKDF and HMAC functions against published vectors in hex, and the
 * constant-time comparison on equal, differing and unequal-length input.
 */
#include "mox/proto/crypto.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "mox/platform/hex.hpp"

namespace mox::proto::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(std::span<const std::uint8_t> bytes) { return platform::hex::encode(bytes); }

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(hex(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The size of okm sets how much is derived: 42 bytes need one full 32-byte SHA-256 block and 10
  // bytes of a second, so the chaining between blocks is covered too.
  Bytes okm(42);
  hkdf_sha256(Bytes(22, 0x0b), {}, okm);  // RFC 5869, case 3
  EXPECT_EQ(hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395"
            "faa4b61a96c8");
  // RFC 4231, case 2
  EXPECT_EQ(hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(equal_constant_time(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(equal_constant_time(Bytes{1, 2}, Bytes{1, 3}));
  // The first two bytes agree, so only the length can make this false.
  EXPECT_FALSE(equal_constant_time(Bytes{1, 2}, Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace mox::proto::crypto
