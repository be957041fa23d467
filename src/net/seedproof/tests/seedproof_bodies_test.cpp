/*
 * Pins the byte layout of the roster and record bodies and what their decoders refuse. Valid
 * bodies are encoded and decoded again, or compared with bytes written out by hand; bad ones are
 * mostly made by changing a valid body in one place, so that a refusal has a single cause. The
 * last test uses AllocCount to show that a false count costs no memory.
 */
#include "seedproof_bodies.hpp"

#include <gtest/gtest.h>

#include "alloc_count.hpp"

namespace mox::net::seedproofx {
namespace {

namespace json = record::json;

RosterEntry member(std::string subnet, std::optional<json::Value> address = std::nullopt) {
  return RosterEntry{std::string(64, 'a'), std::move(subnet),      "laptop", "m-1",
                     std::move(address),   "2024-01-02T03:04:05Z", 9};
}

TEST(SeedProofBodies, EmptySnapshotIsEightZeroBytes) {
  const Bytes empty = encode_roster({}, {});
  // Two four-byte counts, members and tombstones, both zero. Seven bytes cut the second count
  // short and nine leave one over.
  EXPECT_EQ(empty, Bytes(8, 0));
  EXPECT_EQ(decode_roster(empty), RosterSnapshot{});
  EXPECT_FALSE(decode_roster(Bytes(7, 0)));
  EXPECT_FALSE(decode_roster(Bytes(9, 0)));
}

TEST(SeedProofBodies, SnapshotRoundTripsWithAndWithoutAddresses) {
  const RosterSnapshot snapshot{
      {member("home", json::parse(R"({"id":"ab","addrs":[{"Ip":"127.0.0.1:5"}]})").value()),
       member("work"), member("home", json::Value(nullptr))},
      {Tombstone{std::string(64, 'b'), "home", "2024-01-01T00:00:00Z"}}};
  auto decoded = decode_roster(encode_roster(snapshot.members, snapshot.tombstones));
  ASSERT_TRUE(decoded);
  auto expected = snapshot;
  expected.members[2].address.reset();  // null is written as no address
  EXPECT_EQ(*decoded, expected);
}

// The bytes of a one-member snapshot whose address and label items are given.
Bytes one_member(std::string_view label, std::string_view address) {
  Bytes out;
  put_u32(out, 1);
  put_lp(out, std::string(64, 'a'));
  put_lp(out, "home");
  put_lp(out, label);
  put_lp(out, "m-1");
  put_lp(out, address);
  put_lp(out, "t");
  put_u64(out, 1);
  put_u32(out, 0);
  return out;
}

TEST(SeedProofBodies, SnapshotRefusals) {
  // An address may be any JSON value, here a plain string, and an empty item means no address.
  EXPECT_TRUE(decode_roster(one_member("laptop", R"("just text")")));
  EXPECT_TRUE(decode_roster(one_member("laptop", "")));
  struct Row {
    Bytes body;
    const char* what;
  };
  Bytes two_counted = one_member("laptop", "");
  // Counts are big-endian, so byte 3 is the low byte and the count goes from 1 to 2.
  two_counted[3] = 2;
  Bytes extra = one_member("laptop", "");
  extra.push_back(0);
  const Row rows[] = {
      {one_member("laptop", R"({"a":1} x)"), "an address followed by more text"},
      {one_member("laptop", "{"), "an address that is not JSON"},
      {one_member("lap\xfftop", ""), "a label that is not UTF-8"},
      {two_counted, "two members counted, one sent"},
      {extra, "a byte after the tombstones"},
  };
  for (const auto& row : rows) EXPECT_FALSE(decode_roster(row.body)) << row.what;
}

TEST(SeedProofBodies, RecordsByteExampleAndRefusals) {
  const Bytes body = encode_records({SeedRecord{"a", {0x01, 0x02}, 7}});
  // Count 1, then length 1 and the name, length 2 and the seed, and the epoch 7 in eight bytes: 4
  // + 5 + 6 + 8 = 23 bytes.
  const Bytes want{0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(body, want);
  EXPECT_EQ(decode_records(body), (std::vector<SeedRecord>{{"a", {1, 2}, 7}}));
  EXPECT_EQ(decode_records(encode_records({SeedRecord{"b", {}, 1}})),
            (std::vector<SeedRecord>{{"b", {}, 1}}));

  Bytes two_counted = body;
  two_counted[3] = 2;
  Bytes extra = body;
  extra.push_back(0);
  EXPECT_FALSE(decode_records(two_counted));
  EXPECT_FALSE(decode_records(extra));
  // One byte short, so the epoch is incomplete.
  EXPECT_FALSE(decode_records(Bytes(body.begin(), body.end() - 1)));
  EXPECT_FALSE(decode_records({}));
}

TEST(SeedProofBodies, ForgedCountsReserveNothing) {
  // Claims 4294967295 entries with none behind the count. A decoder that reserved by the count
  // would show up in the total below.
  const Bytes forged{0xff, 0xff, 0xff, 0xff};
  Bytes forged_roster = forged;
  forged_roster.insert(forged_roster.end(), 4, 0);
  // Starts after the inputs are built, so that only the decoders' allocations are counted.
  testkit::AllocCount count;
  EXPECT_FALSE(decode_records(forged));
  EXPECT_FALSE(decode_roster(forged_roster));
  EXPECT_EQ(count.bytes(), 0u);
}

}  // namespace
}  // namespace mox::net::seedproofx
