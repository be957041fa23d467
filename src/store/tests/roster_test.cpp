/*
 * Tests the roster file, which holds members and tombstones, both identified by subnet and key
 * together. Data goes from load through upsert, upsert_member or tombstone to save, and render
 * gives the text for comparison. Loading accepts several spellings but writing produces a single
 * form. Leases matter to upsert only, and tombstones do not touch the members, so the two lists
 * can be changed independently.
 */
#include "mox/store/roster.hpp"

#include <gtest/gtest.h>

#include "identity_test_support.hpp"

namespace mox::store::roster {
namespace {

using namespace identity_test_support;
using record::json::Value;

// Takes the subnet before the key, the reverse of the order in RosterEntry, so that calls read as
// subnet, key, lease. The address is always set, which matters where a test compares against a
// member without one.
RosterEntry entry(std::string subnet, std::string key, std::uint64_t lease,
                  std::string label = "l") {
  return RosterEntry{std::move(key),
                     std::move(subnet),
                     std::move(label),
                     "m",
                     Value::parse(R"({"id":"x"})"),
                     "100",
                     lease};
}

TEST(RosterStore, EmptyStoreWithoutFileSavesTheGoldenText) {
  TempHome home;
  // A missing file is not an error but an empty store, and saving it creates the folder and file
  // for the owner alone.
  const RosterStore store = RosterStore::load(home);
  EXPECT_TRUE(store.members.empty() && store.tombstones.empty());
  ASSERT_TRUE(store.save(home));
  EXPECT_EQ(read_file(home.roster_path()), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
  EXPECT_EQ(mode_of(home.identity_dir()), 0700u);
  EXPECT_EQ(mode_of(home.roster_path()), 0600u);
}

TEST(RosterStore, ReadsEveryAcceptedFormAndWritesTheCanonicalOne) {
  TempHome home;
  const fs::path path = home.roster_path();
  const std::string canonical =
      "{\n  \"members\": [\n    {\n      \"pubkey_hex\": \"k\",\n      \"subnet\": \"s\",\n"
      "      \"label\": \"\",\n      \"machine_id\": \"\",\n      \"last_seen\": \"1\",\n"
      "      \"lease_epoch\": 2\n    }\n  ],\n  \"tombstones\": [\n    {\n      \"pubkey_hex\": "
      "\"k\",\n"
      "      \"subnet\": \"s\",\n      \"stamp\": \"t\"\n    }\n  ]\n}";
  // One roster in three spellings: a compact object, an object with shuffled and unknown keys and
  // a null address, and nested arrays whose positions stand for the fields. A null address means
  // the same as none, so the canonical text has no address key.
  const std::string texts[] = {
      R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":2}],"tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":"t"}]})",
      R"({"tombstones":[{"stamp":"t","subnet":"s","pubkey_hex":"k","x":1}],"more":0,"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","address":null,"last_seen":"1","lease_epoch":2}]})",
      R"([[["k","s","","",null,"1",2]],[["k","s","t"]]])",
  };
  for (const auto& text : texts) {
    write_file(path, text);
    EXPECT_EQ(render(RosterStore::load(home)), canonical) << text;
  }
  // A list that is left out counts as empty, in the object form as in the array form.
  for (const char* empty : {"{}", R"({"members": []})", "[]", "[[]]", "[[],[]]"}) {
    write_file(path, empty);
    const RosterStore store = RosterStore::load(home);
    EXPECT_TRUE(store.members.empty() && store.tombstones.empty()) << empty;
  }
}

TEST(RosterStore, KeepsAnAddressAsGivenAndWritesItPretty) {
  TempHome home;
  const fs::path path = home.roster_path();
  // z stands before a on purpose: the address keeps its own key order instead of being sorted. The
  // null nested inside it is data and stays, whereas a null in place of the whole address is
  // dropped.
  write_file(
      path,
      R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"a","machine_id":"b","address":{"z":[1,{"q":null}],"a":"y"},"last_seen":"1","lease_epoch":2}]})");
  const RosterStore store = RosterStore::load(home);
  ASSERT_EQ(store.members.size(), 1u);
  EXPECT_EQ(
      render(store),
      "{\n  \"members\": [\n    {\n      \"pubkey_hex\": \"k\",\n      \"subnet\": \"s\",\n"
      "      \"label\": \"a\",\n      \"machine_id\": \"b\",\n      \"address\": {\n"
      "        \"z\": [\n          1,\n          {\n            \"q\": null\n          }\n        "
      "],\n"
      "        \"a\": \"y\"\n      },\n      \"last_seen\": \"1\",\n      \"lease_epoch\": 2\n"
      "    }\n  ],\n  \"tombstones\": []\n}");
}

// The address belongs to the peer network: its numbers keep the text they
// were stored with (1e300 stays 1e300) for as long as the address is not
// replaced, whether as a whole or in place.
TEST(RosterStore, StoredAddressesAreWrittenBackAsTheyWereStored) {
  TempHome home;
  const fs::path path = home.roster_path();
  // The two forms may be mixed within one list: the first member is an object, the second an
  // array.
  write_file(path, R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"",)"
                   R"("address":{"n":1e300,"z":-0,"f":1.50},"last_seen":"1","lease_epoch":2},)"
                   R"(["k2","s","","",[1E5],"1",3]]})");
  RosterStore store = RosterStore::load(home);
  ASSERT_EQ(store.members.size(), 2u);
  // Adding a third member must not disturb the number text in the addresses of the other two.
  store.upsert(entry("s", "new", 1));
  ASSERT_TRUE(store.save(home));
  const std::string saved = read_file(path);
  EXPECT_NE(saved.find("\"address\": {\n        \"n\": 1e300,\n        \"z\": -0,\n        "
                       "\"f\": 1.50\n      },"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\"address\": [\n        1E5\n      ],"), std::string::npos) << saved;
  EXPECT_EQ(RosterStore::load(home).members, store.members);

  store = RosterStore::load(home);
  // Assigning through the pointer from find replaces the address without any upsert. The new
  // object lacks z and f, so it differs from the stored one and comes out in its own rendering,
  // 1e+300.
  store.find("s", "k")->address = Value::parse(R"({"n":1e300})");
  // This address equals the stored one, so although the member is written again, the spelling 1E5
  // is kept.
  store.upsert_member("s", "k2", "", "", Value::parse("[1E5]"), "1", 3);
  ASSERT_TRUE(store.save(home));
  EXPECT_NE(read_file(path).find("\"n\": 1e+300\n"), std::string::npos) << read_file(path);
  EXPECT_NE(read_file(path).find("1E5"), std::string::npos) << read_file(path);
}

TEST(RosterStore, UpsertOutcomes) {
  struct Row {
    const char* what;
    RosterEntry incoming;
    UpsertOutcome outcome;
    std::size_t at;           // where the incoming key's member sits afterwards
    std::string label_there;  // its label afterwards
  };
  // The stored s/a has lease 5, so 6 replaces it while 5 and 4 are stale: a tie keeps what is
  // there. Another subnet or another letter case makes a different member, which is appended at
  // index 3 behind the existing three.
  const Row rows[] = {
      {"new key", entry("s", "c", 0, "new"), UpsertOutcome::Inserted, 3, "new"},
      {"same key in another subnet", entry("t", "a", 0, "other"), UpsertOutcome::Inserted, 3,
       "other"},
      {"higher lease", entry("s", "a", 6, "newer"), UpsertOutcome::Replaced, 0, "newer"},
      {"equal lease", entry("s", "a", 5, "same"), UpsertOutcome::Stale, 0, "old"},
      {"lower lease", entry("s", "a", 4, "older"), UpsertOutcome::Stale, 0, "old"},
      {"key differs in case", entry("s", "A", 9, "upper"), UpsertOutcome::Inserted, 3, "upper"},
  };
  for (const auto& row : rows) {
    RosterStore store;
    store.members = {entry("s", "a", 5, "old"), entry("s", "b", 1), entry("u", "a", 5, "keep")};
    // The incoming entries carry an address and this member does not, so a stale upsert that
    // copied even that one field would differ from the saved state.
    store.members[0].address = std::nullopt;
    const auto before = store.members;
    EXPECT_EQ(store.upsert(row.incoming), row.outcome) << row.what;
    ASSERT_GT(store.members.size(), row.at) << row.what;
    EXPECT_EQ(store.members[row.at].label, row.label_there) << row.what;
    EXPECT_EQ(store.members.size(), row.outcome == UpsertOutcome::Inserted ? 4u : 3u) << row.what;
    if (row.outcome == UpsertOutcome::Replaced) {
      EXPECT_EQ(store.members[0], row.incoming) << row.what;
    }
    if (row.outcome == UpsertOutcome::Stale) {
      EXPECT_EQ(store.members, before) << row.what;
    }
    // Members 1 and 2 are no row's target and must keep their place and content, even u/a, which
    // shares its key with the target.
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(store.members[i], before[i]) << row.what;
  }
}

TEST(RosterStore, UpsertMemberAlwaysReplacesInPlace) {
  RosterStore store;
  store.members = {entry("s", "a", 9), entry("s", "b", 1)};
  // The lease drops from 9 to 2 and the write still goes through, because this method compares no
  // leases. The member keeps its position, and passing no address clears the old one.
  store.upsert_member("s", "a", "lbl", "mid", std::nullopt, "200", 2);
  ASSERT_EQ(store.members.size(), 2u);
  EXPECT_EQ(store.members[0], (RosterEntry{"a", "s", "lbl", "mid", std::nullopt, "200", 2}));
  // The key exists already, but in subnet s; under t it is a new member at the end.
  store.upsert_member("t", "a", "", "", Value("addr"), "300", 0);
  ASSERT_EQ(store.members.size(), 3u);
  EXPECT_EQ(store.members[2], (RosterEntry{"a", "t", "", "", Value("addr"), "300", 0}));
  EXPECT_EQ(store.members[0].subnet, "s");
}

TEST(RosterStore, TombstoneOutcomes) {
  RosterStore store;
  store.members = {entry("s", "a", 1)};
  struct Row {
    const char *subnet, *key, *stamp;
    bool already;
  };
  // The rows build on one another, so their order matters. tombstone returns whether the pair was
  // marked before the call, which is why already serves both for its result and for the check
  // ahead of it.
  const Row rows[] = {
      {"s", "a", "first", false},     {"s", "a", "second", true}, {"t", "a", "other subnet", false},
      {"s", "b", "other key", false}, {"t", "a", "again", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(store.is_tombstoned(row.subnet, row.key), row.already) << row.stamp;
    EXPECT_EQ(store.tombstone(row.subnet, row.key, row.stamp), row.already) << row.stamp;
    EXPECT_TRUE(store.is_tombstoned(row.subnet, row.key)) << row.stamp;
  }
  // The first stamp stays: neither second nor again is recorded, and the entries keep the order in
  // which they were first made.
  EXPECT_EQ(store.tombstones,
            (std::vector<Tombstone>{
                {"a", "s", "first"}, {"a", "t", "other subnet"}, {"b", "s", "other key"}}));
  // Marking s/a left its member in place, and neither tombstone stops the upserts below. A caller
  // that wants marked members kept out has to ask is_tombstoned first.
  ASSERT_EQ(store.members.size(), 1u);
  EXPECT_EQ(store.upsert(entry("s", "a", 2, "after")), UpsertOutcome::Replaced);
  EXPECT_EQ(store.upsert(entry("s", "b", 0)), UpsertOutcome::Inserted);
}

TEST(RosterStore, SaveReplacesAnUnreadableFileAndReportsFailures) {
  TempHome home;
  // The label is missing, and that makes the whole file unreadable: the store comes back empty and
  // not with a half-filled member.
  write_file(
      home.roster_path(),
      R"({"members":[{"pubkey_hex":"k","subnet":"s","machine_id":"","last_seen":"1","lease_epoch":2}]})");
  RosterStore store = RosterStore::load(home);
  EXPECT_TRUE(store.members.empty());
  store.upsert(entry("s", "a", 1));
  ASSERT_TRUE(store.save(home));
  EXPECT_EQ(RosterStore::load(home).members, store.members);

  // With a regular file as the home, no folder can be made below it, so save must fail and name
  // the roster store in its message.
  write_file(home.root() / "blocker", "");
  auto failed = store.save(Home(home.root() / "blocker"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("roster store io: "))
      << failed.error().to_string();
}

}  // namespace
}  // namespace mox::store::roster
