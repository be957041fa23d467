/*
 * Checks the SPAKE2 pairing exchange from the joiner's side, against a test responder that plays
 * the seed holder. In most exchange tests `spake::start` gives a pending state and message A,
 * `respond` answers with message B and a MAC, and `spake::finish` consumes the pending state and
 * yields the joiner's MAC or an error. Other tests look at the group elements and scalars below
 * that, and at the transcript bytes that both MACs depend on. Fixed scalars make the last test
 * repeatable.
 */
#include "pairing_spake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <set>

#include "mox/platform/hex.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/pairing_responder.hpp"
#include "pairing_labels.hpp"
#include "spake2.hpp"

namespace mox::net::pairing {
namespace {

using testing::respond;
using testing::small_scalar;

std::string hex_of(std::span<const std::uint8_t> bytes) { return platform::hex::encode(bytes); }

// The announce value has eight different bytes, so a wrong byte order or a dropped byte shows up
// in the identity layout test.
Transcript sample() {
  return {"home", 0x0102030405060708, 56789012, net::testing::key(1), net::testing::key(2)};
}

TEST(PairingSpake, TheBlindingElementsArePointsOfThePrimeOrderGroup) {
  for (auto side : {spake2::Side::A, spake2::Side::B}) {
    const auto point = spake2::blinding_element(side);
    EXPECT_TRUE(crypto_core_ed25519_is_valid_point(point.data()));
    // A point is encoded as its y coordinate, little-endian, and the identity has y = 1: a first
    // byte of 1 and zeros after it.
    spake2::Point identity{};
    identity[0] = 1;
    EXPECT_NE(point, identity);
  }
  EXPECT_NE(spake2::blinding_element(spake2::Side::A), spake2::blinding_element(spake2::Side::B));
}

TEST(PairingSpake, RandomScalarsAreFreshNonZeroAndBelowTheGroupOrder) {
  std::set<spake2::Scalar> seen;
  for (int i = 0; i < 256; ++i) {
    const auto x = spake2::random_scalar();
    // The reduction takes a 64-byte little-endian number, so the scalar is padded with zeros at
    // the high end. A scalar already below the group order comes back unchanged, which is what the
    // comparison shows.
    std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
    std::copy(x.begin(), x.end(), wide.begin());
    spake2::Scalar reduced{};
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    EXPECT_EQ(reduced, x);
    // Zero passes the reduction check as well, so it needs its own.
    EXPECT_NE(x, spake2::Scalar{});
    seen.insert(x);
  }
  EXPECT_EQ(seen.size(), 256u);
}

TEST(PairingSpake, OneCodeAgreesAndTheJoinersMacIsTheOneExpected) {
  auto [pending, message_a] = spake::start(sample(), "tulip-42");
  // One side byte, 0x41 for the joiner or 0x42 for the seed holder, and then a 32-byte point.
  ASSERT_EQ(message_a.size(), 33u);
  EXPECT_EQ(message_a[0], 0x41);
  const auto seed_holder = respond(sample(), "tulip-42", message_a);
  EXPECT_EQ(seed_holder.message_b[0], 0x42);
  // `finish` takes the pending state by move, so each attempt needs its own `start`.
  auto mac = spake::finish(std::move(pending), seed_holder.message_b, seed_holder.mac);
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, seed_holder.expected_mac);
}

// The code and transcript are the same both times, so the difference can only come from the random
// scalar.
TEST(PairingSpake, MessageADiffersFromCeremonyToCeremony) {
  auto first = spake::start(sample(), "tulip-42");
  auto second = spake::start(sample(), "tulip-42");
  EXPECT_NE(first.second, second.second);
}

TEST(PairingSpake, AnyOtherCodeIsAMacMismatchWithoutDetail) {
  // The code is compared exactly as typed: a trailing space, other letter case, one changed digit
  // and an empty code each give a different password.
  for (std::string_view other : {"tulip-42 ", "Tulip-42", "TULIP-42", "tulip-43", ""}) {
    auto [pending, message_a] = spake::start(sample(), "tulip-42");
    const auto seed_holder = respond(sample(), other, message_a);
    auto mac = spake::finish(std::move(pending), seed_holder.message_b, seed_holder.mac);
    ASSERT_FALSE(mac) << other;
    // A wrong code carries no detail, whereas a malformed message does; the two cases are told
    // apart by this.
    EXPECT_FALSE(mac.error().detail.has_value()) << other;
  }
}

TEST(PairingSpake, RefusesBadMessagesWithADetail) {
  Bytes identity(33, 0);
  identity[0] = 0x42;
  identity[1] = 1;
  Bytes not_in_group(33, 0);  // y = 2 does not decode
  not_in_group[0] = 0x42;
  not_in_group[1] = 2;
  Bytes small_order(33, 0);  // y = −1 has order 2
  small_order[0] = 0x42;
  // Little-endian p − 1, where p = 2^255 − 19: p ends in 0xed at its low byte, so −1 is 0xec,
  // thirty bytes of 0xff and 0x7f on top.
  small_order[1] = 0xec;
  std::fill(small_order.begin() + 2, small_order.end() - 1, 0xff);
  small_order[32] = 0x7f;

  // This ceremony is never finished; it only supplies a message A so that the responder can
  // produce a well-formed message B to spoil.
  auto [probe, message_a] = spake::start(sample(), "tulip-42");
  const auto good = respond(sample(), "tulip-42", message_a);
  Bytes short_b(good.message_b.begin(), good.message_b.end() - 1);
  Bytes wrong_side = good.message_b;
  wrong_side[0] = 0x41;

  // Both 32-byte rows expect the length text, even the one that lost its side byte, so the length
  // is judged before the side.
  const std::pair<Bytes, std::string> table[] = {
      {short_b, "SPAKE2 message must be 33 bytes, got 32"},
      {Bytes(good.message_b.begin() + 1, good.message_b.end()),
       "SPAKE2 message must be 33 bytes, got 32"},
      {wrong_side, "SPAKE2 message has side byte 0x41, expected 0x42"},
      {identity, "SPAKE2 message is the identity element"},
      {not_in_group, "SPAKE2 message is not an element of the prime-order group"},
      {small_order, "SPAKE2 message is not an element of the prime-order group"},
  };
  for (const auto& [message_b, detail] : table) {
    auto [pending, a] = spake::start(sample(), "tulip-42");
    // The MAC belongs to the probe's ceremony and would not match here, but each row must be
    // refused for its message B, before the MAC counts.
    auto mac = spake::finish(std::move(pending), message_b, good.mac);
    ASSERT_FALSE(mac) << detail;
    EXPECT_EQ(mac.error().detail, detail);
  }
}

TEST(PairingSpake, AMacOffByItsLastBitOrTheJoinersOwnIsRefusedWithoutDetail) {
  auto [pending, message_a] = spake::start(sample(), "tulip-42");
  const auto seed_holder = respond(sample(), "tulip-42", message_a);
  Tag flipped = seed_holder.mac;
  // Only the last of the 32 bytes differs, so a comparison that stopped early would let it
  // through.
  flipped[31] ^= 0x01;
  auto [again, message_a2] = spake::start(sample(), "tulip-42");
  const auto seed_holder2 = respond(sample(), "tulip-42", message_a2);

  auto refused = spake::finish(std::move(pending), seed_holder.message_b, flipped);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().detail);
  // The joiner's own MAC is handed back as if the seed holder had sent it. The role is part of the
  // MAC input, so an echo does not count as confirmation.
  auto own = spake::finish(std::move(again), seed_holder2.message_b, seed_holder2.expected_mac);
  ASSERT_FALSE(own);
  EXPECT_FALSE(own.error().detail);
}

TEST(PairingTranscript, EveryInputChangesBothMacs) {
  SharedKey key{};
  key.fill(9);
  const Bytes a(33, 0xA), b(33, 0xB);
  const Transcript base = sample();
  const Tag base_init = transcript::confirm_mac(base, key, Role::Initiator, a, b);
  const Tag base_resp = transcript::confirm_mac(base, key, Role::Responder, a, b);
  EXPECT_NE(base_init, base_resp);
  EXPECT_TRUE(transcript::verify_mac(base, key, Role::Initiator, a, b, base_init));
  // A correct 31-byte prefix must fail too: the length has to match, not just the bytes present.
  EXPECT_FALSE(
      transcript::verify_mac(base, key, Role::Initiator, a, b, std::span(base_init).first(31)));

  auto changed = [&](auto change) {
    Transcript t = sample();
    change(t);
    return t;
  };
  // One field differs in each variant. "homf" keeps the length of "home", so the content itself
  // must reach the MAC and not merely its length.
  const Transcript variants[] = {
      changed([](Transcript& t) { t.subnet = "homf"; }),
      changed([](Transcript& t) { t.announce += 1; }),
      changed([](Transcript& t) { t.start += 1; }),
      changed([](Transcript& t) { t.initiator_key = net::testing::key(3); }),
      changed([](Transcript& t) { t.responder_key = net::testing::key(3); }),
  };
  for (const auto& t : variants) {
    EXPECT_NE(transcript::confirm_mac(t, key, Role::Initiator, a, b), base_init);
    EXPECT_NE(transcript::confirm_mac(t, key, Role::Responder, a, b), base_resp);
  }
  const Bytes other(33, 0xC);
  EXPECT_NE(transcript::confirm_mac(base, key, Role::Initiator, other, b), base_init);
  EXPECT_NE(transcript::confirm_mac(base, key, Role::Responder, a, other), base_resp);
}

TEST(PairingTranscript, IdentityBytesAreLaidOutInOrder) {
  const Transcript t = sample();
  const Bytes id = transcript::spake_identity(t, Role::Responder);
  Bytes expected(labels::kSpakeIdentity.begin(), labels::kSpakeIdentity.end());
  // Each part follows a four-byte length, which keeps neighbouring parts from running into one
  // another.
  const auto lp = [&](std::span<const std::uint8_t> x) { transcript::put_lp(expected, x); };
  lp(net::testing::bytes_of("responder"));
  lp(net::testing::bytes_of("home"));
  lp(*platform::hex::decode("0102030405060708"));
  // The start value 56789012 is 0x03628814, written as eight big-endian bytes.
  lp(*platform::hex::decode("0000000003628814"));
  lp(proto::identity::pubkey_bytes(t.initiator_key));
  lp(proto::identity::pubkey_bytes(t.responder_key));
  EXPECT_EQ(id, expected);
  // The label is 22 bytes and the rest include their four-byte lengths: "responder" 9 + 4, "home"
  // 4 + 4, two integers of 8 + 4 and two keys of 32 + 4, 139 in all.
  EXPECT_EQ(id.size(), 22u + 13 + 8 + 12 + 12 + 36 + 36);
}

// Our own known answers, with chosen secrets: they pin the group constants,
// the password scalar, the identities, the key derivation and both MACs, so
// that a change to any of them cannot go unnoticed by the other end. The
// scalar and both messages were checked against a separate computation of the
// curve arithmetic (the shared element is then 15·G).
TEST(PairingSpake, KnownAnswers) {
  const auto w = spake2::password_scalar(spake::password("tulip-42"));
  // `start_with_secret` takes the scalar that would otherwise be random; with 3 here and 5 for the
  // responder, both messages and both MACs are the same on every run.
  auto [pending, message_a] = spake::start_with_secret(sample(), "tulip-42", small_scalar(3));
  const auto seed_holder = respond(sample(), "tulip-42", message_a, small_scalar(5));
  auto mac = spake::finish(std::move(pending), seed_holder.message_b, seed_holder.mac);
  ASSERT_TRUE(mac);

  EXPECT_EQ(hex_of(w), "0a87005b8edbcc1aff3e212b367663a7947515106c12a91fce27055f0eea1f05");
  EXPECT_EQ(hex_of(message_a),
            "412bde585ba9bfb16498787d1539eb0312ae14c5c4d18283ef079687d59a3b0d27");
  EXPECT_EQ(hex_of(seed_holder.message_b),
            "42d51f5faddbcd478cdfa50fcd9b8b43cd5af3fc0a98d7d34e0afe2c215fc53304");
  EXPECT_EQ(hex_of(seed_holder.mac),
            "fff2b270dbe2338ee80ed3aa81410776037ea865951825b1c133c703bbbf8159");
  EXPECT_EQ(hex_of(*mac), "446a675f1b01a6e4a4ab3ee9e032d9bb4ffe29add60f40bad5d2a237c40208e7");
}

}  // namespace
}  // namespace mox::net::pairing
