#include "mox/platform/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace mox::platform::siphash {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The reference vectors of the SipHash authors (SipHash-2-4, key 00..0f,
// message 00..len-1) pin down the shared round and padding code.
TEST(SipHash, MatchesReferenceVectorsForTwoFour) {
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<std::uint8_t> message;
  for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);

  EXPECT_EQ(sip_hash(2, 4, k0, k1, {}), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(sip_hash(2, 4, k0, k1, message), 0xa129ca6149be45e5ULL);
}

// SipHash-1-3 with both keys 0 (as an independent implementation computes it),
// across the short, exact-word and multi-word tails.
TEST(SipHash, OneThreeWithZeroKeys) {
  const struct {
    std::string_view text;
    std::uint64_t hash;
  } cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"hello, sockets!", 0x3f4f934ce60e93cdULL},
      {"0123456789abcdef01", 0x5a42903f9823cdb2ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(0, 0, bytes_of(c.text)), c.hash) << c.text;
}

}  // namespace
}  // namespace mox::platform::siphash
