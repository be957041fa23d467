/*
 * Tests key derivation against a known vector, the round trip from generated seed to public key,
 * and which 32-byte strings count as public keys. Rejected bytes must give the BadPublicKey text,
 * and accepted bytes must come back unchanged. The helpers build keys from hex or from a small y
 * coordinate.
 */
#include "mox/proto/identity.hpp"

#include <gtest/gtest.h>

#include <set>

namespace mox::proto::identity {
namespace {

// Expects at least 64 hex digits; stoi throws on a pair that does not start with one.
KeyBytes from_hex(std::string_view hex) {
  KeyBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// A compressed point with the given small y and sign bit.
KeyBytes with_y(std::uint8_t y, bool negative_x = false) {
  // The compressed form is little-endian, so a small y fits in byte 0, and the top bit of byte 31
  // carries the sign of x.
  KeyBytes bytes{};
  bytes[0] = y;
  if (negative_x) bytes[31] |= 0x80;
  return bytes;
}

TEST(Identity, Rfc8032TestVectorOne) {
  const KeyBytes seed =
      from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const SigningKey key = from_seed(seed);
  EXPECT_EQ(pubkey_hex(verifying_key(key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(secret_bytes(key), seed);
  EXPECT_EQ(from_seed(seed).public_key(), key.public_key());
}

TEST(Identity, AnySeedIsValidAndGenerateUsesItsSeed) {
  const SigningKey zero = from_seed(KeyBytes{});
  EXPECT_EQ(secret_bytes(zero), KeyBytes{});
  EXPECT_EQ(pubkey_hex(verifying_key(zero)), pubkey_hex(verifying_key(from_seed(KeyBytes{}))));

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const SigningKey key = generate();
    // Rebuilding from the stored seed must give the same public key, which shows that generate
    // returns the seed it used.
    EXPECT_EQ(from_seed(secret_bytes(key)).public_key(), key.public_key());
    const std::string hex = pubkey_hex(verifying_key(key));
    EXPECT_EQ(hex.size(), 64u);
    seen.insert(hex);
    // Its own compressed form, and the other sign of the same x, decode.
    auto back = public_key_from_bytes(pubkey_bytes(key.public_key()));
    ASSERT_TRUE(back);
    EXPECT_EQ(pubkey_hex(*back), hex);
    KeyBytes mirrored = pubkey_bytes(key.public_key());
    // Flipping the sign bit keeps y and selects -x, which is also on the curve.
    mirrored[31] ^= 0x80;
    EXPECT_TRUE(public_key_from_bytes(mirrored));
  }
  // The set drops duplicates, so a repeated key would make it smaller than 50.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Identity, PublicKeyValidityFollowsTheCurveEquation) {
  struct Row {
    KeyBytes bytes;
    bool valid;
    const char* what;
  };
  // This is p = 2^255 - 19 in little-endian order, the smallest y that must be refused as not
  // canonical.
  KeyBytes p_itself = from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  KeyBytes minus_one = p_itself;
  minus_one[0] = 0xec;  // y = p - 1: the point (0, -1) of order 2
  // Validity follows from x^2 = (y^2 - 1) / (d*y^2 + 1). For y = 0 this is -1, which has two roots
  // in this field, so both sign bits pass. For y = 1 it is 0, so x = 0 and a set sign bit is
  // refused. A y whose quotient is not a square has no point.
  const Row rows[] = {
      {with_y(0), true, "y=0 (x = sqrt(-1))"},
      {with_y(1), true, "y=1, the neutral point"},
      {with_y(3), true, "y=3"},
      {with_y(0, true), true, "y=0 with the other x"},
      {with_y(2), false, "y=2"},
      {with_y(7), false, "y=7"},
      {with_y(8), false, "y=8"},
      {with_y(11), false, "y=11"},
      {with_y(1, true), false, "x=0 with the sign bit set"},
      {minus_one, true, "y=p-1"},
      {p_itself, false, "y=p, not canonical"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto key = public_key_from_bytes(row.bytes);
    EXPECT_EQ(key.has_value(), row.valid);
    if (key) {
      EXPECT_EQ(pubkey_bytes(*key), row.bytes) << "the given bytes are kept";
    } else {
      EXPECT_EQ(key.error().to_string(), "invalid ed25519 public key");
    }
  }
}

TEST(Identity, ErrorTexts) {
  EXPECT_EQ(IdentityError{IdentityError::BadHex{}}.to_string(), "invalid hex");
  EXPECT_EQ((IdentityError{IdentityError::BadLength{32, 31}}).to_string(),
            "bad length: expected 32 bytes, got 31");
}

}  // namespace
}  // namespace mox::proto::identity
