// Every identity record reads a faulty file as its empty default, and keeps
// the identity folder closed to others.
#include <gtest/gtest.h>

#include <functional>

#include "identity_test_support.hpp"
#include "mox/store/epoch.hpp"
#include "mox/store/peer_addresses.hpp"
#include "mox/store/perch.hpp"
#include "mox/store/roster.hpp"
#include "mox/store/subnet.hpp"
#include "mox/store/visibility.hpp"
#include "mox/testkit/outside_files.hpp"
#include "perch_places.hpp"
#include "record_file.hpp"

namespace mox::store {
namespace {

using namespace identity_test_support;

// Names the record a test row is about, so that one table can cover four stores with different
// types.
enum class File { Subnet, Roster, PeerAddrs, Visibility };

fs::path path_of(File file, const Home& home) {
  switch (file) {
    case File::Subnet:
      return home.subnet_path();
    case File::Roster:
      return home.roster_path();
    case File::PeerAddrs:
      return home.peer_addresses_path();
    case File::Visibility:
      return home.visibility_path();
  }
  // Reached only by a value outside the enumerators; a new enumerator needs a case of its own, or
  // its tests would use an empty path.
  return {};
}

// How many entries the home's record holds.
std::size_t entries_in(File file, const Home& home) {
  switch (file) {
    case File::Subnet:
      return subnet::SubnetStore::load(home).subnets.size();
    case File::Roster: {
      const auto store = roster::RosterStore::load(home);
      // Both lists are added up, so a count of 0 means that neither kept anything. The valid
      // sample below gives 1 + 1 = 2.
      return store.members.size() + store.tombstones.size();
    }
    case File::PeerAddrs:
      return peer_addresses::PeerAddrStore::load(home).addrs.size();
    case File::Visibility: {
      const auto store = visibility::VisibilityStore::load(home);
      // All three parts are added for the same reason: a fault in one part must not leave entries
      // in another.
      return store.default_hide.size() + store.overrides.size() + store.sync_subnets.size();
    }
  }
  // A new enumerator without a case would end here and look like an empty record, so the malformed
  // rows would pass without testing anything.
  return 0;
}

// How many entries the record holds after loading `text` as its file.
std::size_t loaded_entries(File file, std::string_view text) {
  // A new home for each call keeps one row's file from being read by the next.
  TempHome home;
  write_file(path_of(file, home), text);
  return entries_in(file, home);
}

// The samples hold just the keys needed to load. user and hide_new_endpoints are absent here, so
// they are optional, yet rows below show that a wrong type in them still spoils the file.
constexpr const char* kSubnet =
    R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":1,"created":"5"}]})";
// The same key and subnet stand in both lists on purpose: loading does not drop a member because a
// tombstone matches it, or at least one entry still counts.
constexpr const char* kRoster =
    R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":2}],)"
    R"("tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":"t"}]})";
constexpr const char* kPeerAddrs = R"({"addrs":{"p":{"x":1}}})";
constexpr const char* kVisibility =
    R"({"default_hide":{"a":true},"overrides":{"a":{"s":false}},"sync_subnets":{"x":["s"]}})";

TEST(IdentityRecords, ValidSamplesLoad) {
  // This gives the zero counts in the later tests their meaning: if a sample did not load even
  // when intact, a damaged copy reading as empty would prove nothing.
  const std::pair<File, const char*> samples[] = {{File::Subnet, kSubnet},
                                                  {File::Roster, kRoster},
                                                  {File::PeerAddrs, kPeerAddrs},
                                                  {File::Visibility, kVisibility}};
  for (const auto& [file, text] : samples) EXPECT_GT(loaded_entries(file, text), 0u) << text;
}

TEST(IdentityRecords, MalformedFilesReadAsEmpty) {
  struct Row {
    File file;
    std::string text;
  };
  // The UTF-8 byte order mark. Put before a valid sample it is the only fault, so the loaders must
  // refuse it and not skip it.
  const std::string bom = "\xEF\xBB\xBF";
  const Row rows[] = {
      // Not one JSON text.
      {File::Subnet, bom + kSubnet},
      {File::Subnet, std::string(kSubnet) + " {}"},
      {File::Subnet, ""},
      {File::Subnet, "{\"subnets\":[{\"name\":\"\xff\"}]}"},
      {File::Roster, bom + kRoster},
      {File::PeerAddrs, "not json"},
      {File::Visibility, bom + kVisibility},
      // A known key given twice, at the top or inside a record.
      {File::Subnet,
       R"({"subnets":[],"subnets":[{"name":"h","seed_hex":"ab","epoch":1,"created":"5"}]})"},
      {File::Subnet,
       R"({"subnets":[{"name":"h","name":"i","seed_hex":"ab","epoch":1,"created":"5"}]})"},
      {File::Subnet,
       R"({"subnets":[{"name":"h","na\u006de":"i","seed_hex":"ab","epoch":1,"created":"5"}]})"},
      {File::Subnet, R"([[{"name":"h","seed_hex":"ab","epoch":1,"epoch":1,"created":"5"}]])"},
      {File::Roster,
       R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","label":"","machine_id":"","last_seen":"1","lease_epoch":2}]})"},
      {File::Roster, R"({"tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":"t","stamp":"u"}]})"},
      {File::Roster, R"([[],[{"pubkey_hex":"k","subnet":"s","subnet":"s","stamp":"t"}]])"},
      {File::Roster, R"({"members":[],"members":[]})"},
      {File::PeerAddrs, R"({"addrs":{"p":1},"addrs":{"q":2}})"},
      {File::Visibility, R"({"default_hide":{"a":true},"default_hide":{"b":true}})"},
      // Any other key given twice, at any depth.
      {File::Subnet,
       R"({"zz":1,"zz":2,"subnets":[{"name":"h","seed_hex":"ab","epoch":1,"created":"5"}]})"},
      {File::Subnet,
       R"({"x":{"y":1,"y":2},"subnets":[{"name":"h","seed_hex":"ab","epoch":1,"created":"5"}]})"},
      {File::Subnet,
       R"({"subnets":[{"zz":1,"zz":2,"name":"h","seed_hex":"ab","epoch":1,"created":"5"}]})"},
      {File::Subnet,
       R"([[{"zz":[{"q":1,"q":1}],"name":"h","seed_hex":"ab","epoch":1,"created":"5"}]])"},
      {File::Roster,
       R"({"members":[{"zz":1,"zz":1,"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":2}]})"},
      {File::Roster,
       R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","address":{"a":1,"a":2},"last_seen":"1","lease_epoch":2}]})"},
      {File::Roster,
       R"({"tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":"t"}],"zz":1,"zz":2})"},
      // A missing required key.
      {File::Subnet, R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":1}]})"},
      {File::Roster,
       R"({"members":[{"pubkey_hex":"k","subnet":"s","machine_id":"","last_seen":"1","lease_epoch":2}]})"},
      {File::Roster,
       R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","last_seen":"1"}]})"},
      // A value of the wrong type, null where a value is required, an epoch that is no u64.
      {File::Subnet, R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":1,"created":5}]})"},
      {File::Subnet, R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":"1","created":"5"}]})"},
      {File::Subnet, R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":1.5,"created":"5"}]})"},
      {File::Subnet, R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":1.0,"created":"5"}]})"},
      {File::Subnet, R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":1e2,"created":"5"}]})"},
      {File::Subnet, R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":-1,"created":"5"}]})"},
      {File::Subnet,
       R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":18446744073709551616,"created":"5"}]})"},
      {File::Subnet, R"({"subnets":[{"name":null,"seed_hex":"ab","epoch":1,"created":"5"}]})"},
      {File::Subnet,
       R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":1,"created":"5","hide_new_endpoints":null}]})"},
      {File::Subnet, R"({"subnets":null})"},
      {File::Subnet,
       R"({"subnets":[{"name":"h","seed_hex":"ab","epoch":1,"created":"5","user":7}]})"},
      {File::Subnet, R"("subnets")"},
      {File::Roster,
       R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","last_seen":1,"lease_epoch":2}]})"},
      {File::Roster,
       R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":2.0}]})"},
      {File::Roster, R"({"tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":1}]})"},
      {File::Roster, R"({"tombstones":null})"},
      {File::PeerAddrs, R"({"addrs":null})"},
      {File::PeerAddrs, R"({"addrs":["p"]})"},
      {File::Visibility, R"({"default_hide":{"a":1}})"},
      {File::Visibility, R"({"default_hide":{"a":true},"overrides":null})"},
      {File::Visibility, R"({"default_hide":{"a":true},"overrides":{"a":{"s":"yes"}}})"},
      {File::Visibility, R"({"default_hide":{"a":true},"sync_subnets":{"x":[1]}})"},
      // Positional forms of the wrong length.
      {File::Subnet, R"([[["h","ab",1,null,null]]])"},
      {File::Subnet, R"([[["h","ab",1,null,null,"5",false,0]]])"},
      {File::Subnet, R"([[],[]])"},
      {File::Roster, R"([[["k","s","","","1",2]]])"},
      {File::Roster, R"([[],[["k","s"]]])"},
      {File::Roster, R"([[],[],[]])"},
  };
  // load returns a record and not an error, so an empty result is how a refused file shows. The
  // text is printed to tell the rows apart.
  for (const auto& row : rows) EXPECT_EQ(loaded_entries(row.file, row.text), 0u) << row.text;
}

// What another program may leave in place of a record: nothing waits or
// aborts, and each reads as a faulty file, a file past the cap too although
// its text would read well.
TEST(IdentityRecords, EntriesThatAreNoPlainFilesOfTheirSizeReadAsEmpty) {
  const std::pair<File, const char*> samples[] = {{File::Subnet, kSubnet},
                                                  {File::Roster, kRoster},
                                                  {File::PeerAddrs, kPeerAddrs},
                                                  {File::Visibility, kVisibility}};
  TempDir elsewhere;
  for (const auto& [file, text] : samples) {
    const fs::path outside = elsewhere.path() / "record.json";
    // This text is no record either, so a loader that ended up reading the outside file would
    // still find no entries in it.
    write_file(outside, "not a record");
    for (const auto& [name, kind] : testkit::kOutsideCases) {
      SCOPED_TRACE(name);
      // Each case gets its own home, because the entry has to be made at a path where nothing
      // stands yet.
      TempHome home;
      testkit::make_outside_entry(path_of(file, home), kind, record_file::kMaxRecordBytes, outside,
                                  text);
      EXPECT_EQ(entries_in(file, home), 0u) << text;
    }
  }
  TempHome home;
  // Perch info is no identity record and has its own reader. It is checked once, with a file over
  // the size limit, and reports failure by returning no value instead of an empty default.
  testkit::make_outside_entry(perch::info_path(home.perch_dir("a")), testkit::OutsideKind::OverCap,
                              record_file::kMaxRecordBytes, {}, R"({"status":"offline"})");
  EXPECT_FALSE(perch::read_info_value(home.perch_dir("a")));
}

// A faulty file still reads as empty, but the save that would replace it with
// the new entries alone first keeps it beside, so one bad byte never silently
// costs every subnet, member or address.
TEST(IdentityRecords, ASaveKeepsAFileThatDidNotParseBesideIt) {
  // Each function loads the record, adds one entry and saves, as a normal change would. They are
  // run several times on the same home, so adding an entry that is already there has to succeed as
  // well.
  const std::pair<File, std::function<bool(const Home&)>> merges[] = {
      {File::Subnet,
       [](const Home& h) {
         auto store = subnet::SubnetStore::load(h);
         // The second merge finds "new" there already; the entry count below is the check.
         (void)store.create("new", {}, 1);
         return store.save(h).has_value();
       }},
      {File::Roster,
       [](const Home& h) {
         auto store = roster::RosterStore::load(h);
         // The same member is written on each run, so it is updated in place or added, depending
         // on what the load found.
         store.upsert({"k2", "s", "", "", std::nullopt, "9", 1});
         return store.save(h).has_value();
       }},
      {File::PeerAddrs,
       [](const Home& h) { return peer_addresses::record(h, "q", 2).has_value(); }},
  };
  for (const auto& [file, merge] : merges) {
    TempHome home;
    const fs::path path = path_of(file, home);
    // The raw 0xFF byte makes the text invalid for each of the three stores, whichever keys they
    // look for.
    const std::string damaged = "{\"members\": [\xff]}";
    write_file(path, damaged);
    // Only one capture of stderr can be active at a time, so each must be read, which also ends
    // it, before the next one starts.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(merge(home)) << path;
    // The whole output is compared, so a second notice or any other message would fail the test
    // too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "RECORD_DAMAGED:" + path.string() + ": kept as " + path.string() + ".damaged\n");
    EXPECT_EQ(read_file(path.string() + ".damaged"), damaged);
    // The one entry is the new one: nothing was taken over from the damaged file, whose bytes
    // survive only in the copy.
    EXPECT_EQ(entries_in(file, home), 1u) << path;

    // A good file is replaced as before; the next faulty one gets a name of its own.
    testing::internal::CaptureStderr();
    // This save finds the good file from the first round and must print nothing. It runs inside
    // the same capture as the faulty one below, so an unwanted notice would show up in the
    // comparison.
    ASSERT_TRUE(merge(home));
    write_file(path, "{");
    // The name ending in .damaged is taken by the first copy, so this one gets .damaged.1 and the
    // older copy stays as it was, which the last check confirms.
    ASSERT_TRUE(merge(home));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "RECORD_DAMAGED:" + path.string() + ": kept as " + path.string() + ".damaged.1\n");
    EXPECT_EQ(read_file(path.string() + ".damaged.1"), "{");
    EXPECT_EQ(read_file(path.string() + ".damaged"), damaged);
  }
}

TEST(IdentityRecords, SavingIntoAnIdentityFolderOpenToOthersClosesIt) {
  // The subnet and roster stores are saved without entries, so closing the folder must not depend
  // on there being something to write. The other two write a value of their own.
  const std::pair<const char*, std::function<bool(const Home&)>> writers[] = {
      {"subnet", [](const Home& h) { return subnet::SubnetStore{}.save(h).has_value(); }},
      {"roster", [](const Home& h) { return roster::RosterStore{}.save(h).has_value(); }},
      {"peer addresses",
       [](const Home& h) { return peer_addresses::record(h, "p", 1).has_value(); }},
      {"epoch", [](const Home& h) { return epoch::EpochCounter::load(h).bump().has_value(); }},
  };
  for (const auto& [name, save] : writers) {
    SCOPED_TRACE(name);
    TempHome home;
    fs::create_directories(home.identity_dir());
    // The mode is set explicitly because the umask may remove bits when the folder is created.
    // Owner 7, group 5 and others 5 give the 0755 that is asserted before saving; without that
    // start the final check could pass although the save changed nothing.
    fs::permissions(home.identity_dir(), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
    ASSERT_EQ(mode_of(home.identity_dir()), 0755u);
    ASSERT_TRUE(save(home));
    // Saving must tighten a folder that already exists, not only pick the right mode for one it
    // creates.
    EXPECT_EQ(mode_of(home.identity_dir()), 0700u);
  }
}

}  // namespace
}  // namespace mox::store
