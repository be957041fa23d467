/*
 * Fixes the results of the seed proof functions byte by byte: the mesh key made from seed, name
 * and epoch, the tag made from a context and a role, and the wire form of the messages. The key
 * and tag tests compare against fixed hex and then change one input at a time. The message tests
 * go from the encoder to round trips and on to bytes that the decoder has to refuse. Nothing here
 * does I/O, and the helpers return the same values on every call, which the fixed hex depends on.
 */
#include "seedproof.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>

#include "alloc_count.hpp"
#include "mox/platform/hex.hpp"
#include "mox/testkit/net_test_support.hpp"

namespace mox::net::seedproof {
namespace {

using testing::key;

// value() throws on text that is not hex, so a slip in an expected string stops the test instead
// of comparing as something else.
Bytes from_hex(std::string_view text) { return platform::hex::decode(text).value(); }

template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The bytes run from 0 to 19 and are all different, so a lost or swapped byte changes every result
// built on them.
Bytes seed20() {
  Bytes seed;
  for (std::uint8_t i = 0; i < 20; ++i) seed.push_back(i);
  return seed;
}

Nonce filled(std::uint8_t b) {
  Nonce n{};
  n.fill(b);
  return n;
}

// Keys and nonces are given dialer first. The two differ in both pairs, so mixing up the sides
// changes the tags.
SeedProofContext context(std::string subnet = "home", std::uint64_t epoch = 7) {
  return SeedProofContext(seed20(), std::move(subnet), epoch, key(1), key(2), filled(0x11),
                          filled(0x22));
}

TEST(SeedProof, MeshKeyAndTagsAsEveryMachineComputesThem) {
  // An empty seed is valid keying material too: a record may hold one.
  const std::tuple<Bytes, std::string_view, std::uint64_t, std::string_view> keys[] = {
      {seed20(), "home", 7, "9d4252ad3baabd0488cf10300527439926d7f21494c41b29b1aa20f1f6338fad"},
      {Bytes{}, "x", 0, "925ec948f5748cfbc99ab2be2b87589ca56405e4da5d2785344563e418f2d4c8"},
  };
  for (const auto& [seed, subnet, epoch, expected] : keys)
    EXPECT_EQ(bytes(mesh_key(seed, subnet, epoch)), from_hex(expected)) << subnet;
  const auto ctx = context();
  // The context derives its mesh key when it is built, from the same three inputs.
  EXPECT_EQ(bytes(ctx.key), bytes(mesh_key(seed20(), "home", 7)));
  EXPECT_EQ(bytes(proof_tag(ctx, SeedProofRole::Dialer)),
            from_hex("8f2a220dc7c7450cc9f1327d942b7c84bcaa1b15518cb274a354ffe2aeda7af3"));
  EXPECT_EQ(bytes(proof_tag(ctx, SeedProofRole::Acceptor)),
            from_hex("2fdd67bf329effd983ecba37279295b1af0dfaa0a630f353a2b6dfa651c33c5c"));
  EXPECT_EQ(role_name(SeedProofRole::Dialer), "dialer");
  EXPECT_EQ(role_name(SeedProofRole::Acceptor), "acceptor");
}

TEST(SeedProof, MeshKeysDifferWithSeedNameOrEpoch) {
  const auto base = mesh_key(seed20(), "ab", 1);
  EXPECT_EQ(mesh_key(seed20(), "ab", 1), base);
  EXPECT_NE(mesh_key(seed20(), "ab", 2), base);
  EXPECT_NE(mesh_key(seed20(), "ac", 1), base);
  EXPECT_NE(mesh_key(Bytes(20, 9), "ab", 1), base);
  // The length comes before the name: "a" under no epoch stands for "ab".
  for (std::uint64_t epoch : {0ull, 1ull, 0x6200000000000000ull, 0x6200000000000001ull})
    EXPECT_NE(mesh_key(seed20(), "a", epoch), base) << epoch;
}

TEST(SeedProof, TagsVerifyOnlyForTheirRoleAndContext) {
  const auto ctx = context();
  const auto dialer = proof_tag(ctx, SeedProofRole::Dialer);
  const auto acceptor = proof_tag(ctx, SeedProofRole::Acceptor);
  EXPECT_TRUE(verify_tag(ctx, SeedProofRole::Dialer, dialer));
  EXPECT_TRUE(verify_tag(ctx, SeedProofRole::Acceptor, acceptor));
  // Both tags come from one context, so the role alone has to tell them apart. Otherwise a side
  // could be sent its own tag back as proof.
  EXPECT_FALSE(verify_tag(ctx, SeedProofRole::Acceptor, dialer));
  EXPECT_FALSE(verify_tag(ctx, SeedProofRole::Dialer, acceptor));

  // Flips one bit in a copy of the context. The mesh key in the copy stays the same, so a refusal
  // shows that the tag covers the nonce itself.
  auto other_nonce = ctx;
  other_nonce.acceptor_nonce[31] ^= 1;
  // Another acceptor key leaves seed, name and epoch alone, so the mesh key is unchanged here too
  // and the tag has to cover the peer's key.
  const SeedProofContext other_key(seed20(), "home", 7, key(1), key(3), filled(0x11), filled(0x22));
  EXPECT_FALSE(verify_tag(other_nonce, SeedProofRole::Dialer, dialer));
  EXPECT_FALSE(verify_tag(other_key, SeedProofRole::Dialer, dialer));
  EXPECT_FALSE(verify_tag(context("home", 8), SeedProofRole::Dialer, dialer));
  EXPECT_FALSE(verify_tag(context("homf", 7), SeedProofRole::Dialer, dialer));

  const Bytes whole(dialer.begin(), dialer.end());
  // The length has to match exactly: a right tag cut by one byte, one with a zero added and an
  // empty one are all refused.
  EXPECT_FALSE(verify_tag(ctx, SeedProofRole::Dialer, Bytes(whole.begin(), whole.end() - 1)));
  Bytes longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(verify_tag(ctx, SeedProofRole::Dialer, longer));
  EXPECT_FALSE(verify_tag(ctx, SeedProofRole::Dialer, {}));
}

TEST(SeedProofMsg, ByteExamples) {
  const Nonce n = filled(0xAA);
  const Bytes offer = SeedProofMsg{SeedProofMsg::Offer{n, {"a", "bc"}}}.encode();
  const std::string nonce_hex(64, 'a');
  // One byte of kind, 32 of nonce and 4 of count make 37; the names add 4 + 1 and 4 + 2 for their
  // lengths and letters, which gives 48.
  EXPECT_EQ(offer.size(), 48u);
  EXPECT_EQ(offer, from_hex("02" + nonce_hex +
                            "00000002"
                            "00000001"
                            "61"
                            "00000002"
                            "6263"));

  Tag t{};
  t.fill(0x55);
  const Bytes proofs = SeedProofMsg{SeedProofMsg::Proofs{{{5, t}}}}.encode();
  // One byte of kind, 4 of count, then one entry of 40: the epoch in 8 bytes, high byte first, and
  // the tag in 32.
  EXPECT_EQ(proofs.size(), 45u);
  EXPECT_EQ(proofs, from_hex("03"
                             "00000001"
                             "0000000000000005" +
                             std::string(64, '5')));

  const SeedProofMsg empty_offer{SeedProofMsg::Offer{n, {}}};
  EXPECT_EQ(empty_offer.encode().size(), 37u);
  EXPECT_EQ(SeedProofMsg{SeedProofMsg::Proofs{}}.encode(), (Bytes{0x03, 0, 0, 0, 0}));
  EXPECT_EQ(SeedProofMsg{SeedProofMsg::Reserved1{}}.encode().size(), 33u);
}

TEST(SeedProofMsg, RoundTrips) {
  Tag t{};
  t.fill(7);
  const SeedProofMsg messages[] = {
      {SeedProofMsg::Reserved0{{1}}},
      {SeedProofMsg::Reserved1{{2}}},
      {SeedProofMsg::Offer{filled(3), {"a", "", "\xc3\xa9t\xc3\xa9"}}},
      {SeedProofMsg::Offer{filled(4), {}}},
      {SeedProofMsg::Proofs{{{1, t}, {0, t}}}},
      {SeedProofMsg::Proofs{}},
  };
  // A refused message fails this comparison as well as an altered one. Among the cases, an empty
  // name, a name with letters beyond ASCII and a list without entries are all valid.
  for (const auto& message : messages) EXPECT_EQ(SeedProofMsg::decode(message.encode()), message);
}

TEST(SeedProofMsg, DecoderRefusals) {
  const Bytes nonce(32, 0xAA);
  // Filling the buffer with 0x02 sets the kind byte; the nonce and the rest then overwrite
  // everything after it.
  auto offer = [&](std::initializer_list<std::uint8_t> rest) {
    Bytes out(1 + nonce.size() + rest.size(), 0x02);
    std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
    std::copy(rest.begin(), rest.end(), out.begin() + 1 + nonce.size());
    return out;
  };
  // The count and the room for entries are set apart from each other, so they can disagree. A
  // whole entry takes 40 bytes.
  auto proofs = [](std::uint8_t count, std::size_t entry_bytes) {
    Bytes out{0x03, 0, 0, 0, count};
    out.resize(out.size() + entry_bytes, 0);
    return out;
  };
  auto value = [](std::uint8_t kind, std::size_t n) {
    Bytes out{kind};
    out.resize(1 + n, 0);
    return out;
  };
  struct Row {
    Bytes message;
    const char* what;
  };
  // The sizes sit just beside the valid ones: 31 and 33 where 32 is right, 39 and 41 where an
  // entry takes 40. Three entries in 120 bytes agree with their count and are still refused, while
  // two pass in the round trips.
  const Row rows[] = {
      {{}, "empty"},
      {{0x04}, "kind 4"},
      {value(0x04, 32), "kind 4 with a value"},
      {value(0x00, 31), "kind 0 with 31 bytes"},
      {value(0x01, 33), "kind 1 with 33 bytes"},
      {offer({0, 0, 0}), "offer without a whole count"},
      {Bytes(nonce.begin(), nonce.end()), "nonce only"},
      {offer({0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b'}), "one name counted, two sent"},
      {offer({0, 0, 0, 2, 0, 0, 0, 1, 'a'}), "two names counted, one sent"},
      {offer({0, 0, 0, 1, 0, 0, 0, 2, 'a'}), "a name shorter than its length"},
      {offer({0, 0, 0, 1, 0, 0, 0}), "a name without a whole length"},
      {offer({0, 0, 0, 1, 0, 0, 0, 1, 0xff}), "a name that is not UTF-8"},
      {offer({0, 0, 0, 0, 9}), "a byte after the names"},
      {proofs(3, 120), "three entries"},
      {proofs(1, 41), "one entry and a byte"},
      {proofs(1, 39), "one entry short of a byte"},
      {proofs(2, 40), "two counted, one sent"},
      {{0x03, 0, 0, 0}, "proofs without a whole count"},
  };
  for (const auto& row : rows) EXPECT_FALSE(SeedProofMsg::decode(row.message)) << row.what;
  // The same helpers with the right sizes do decode, so the refusals above come from the sizes and
  // not from how the bytes are built.
  EXPECT_TRUE(SeedProofMsg::decode(value(0x00, 32)));
  EXPECT_TRUE(SeedProofMsg::decode(value(0x01, 32)));
  EXPECT_EQ(SeedProofMsg::decode(proofs(0, 0)), SeedProofMsg{SeedProofMsg::Proofs{}});
}

TEST(SeedProofMsg, AForgedNameCountAllocatesOnlyTheReservedRoom) {
  // A kind byte, 32 zero bytes of nonce and a count of 4294967295 with no names after it.
  Bytes forged{0x02};
  forged.resize(33, 0);
  forged.insert(forged.end(), 4, 0xff);
  // Counting starts once the input is built, so its own allocations stay out of the sum.
  testkit::AllocCount count;
  EXPECT_FALSE(SeedProofMsg::decode(forged));
  // A decoder that reserved room for the claimed count would ask for billions of strings. The
  // limit is room for 64, however large the count.
  EXPECT_LE(count.bytes(), 64 * sizeof(std::string));
}

}  // namespace
}  // namespace mox::net::seedproof
