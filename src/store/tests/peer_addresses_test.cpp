/*
 * Pins down the JSON file that keeps one free-form value per peer, reached through record and
 * through the load, update and save of PeerAddrStore. Tests compare the exact text on disk, or the
 * modification time where the point is that no write happened. An equal value must leave the file
 * alone, and numbers already stored must keep their spelling when another peer changes.
 */
#include "mox/store/peer_addresses.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "identity_test_support.hpp"

namespace mox::store::peer_addresses {
namespace {

using namespace identity_test_support;
using record::json::Value;

// Sets the file's modification time far into the past, so a rewrite shows.
void age(const fs::path& path) {
  // Thirty days is far more than any timestamp granularity, so even a rewrite right after the
  // first write gives a different time.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
}

TEST(PeerAddrs, RecordIntoMissingFileCreatesTheFolder) {
  TempHome home;
  EXPECT_EQ(home.peer_addresses_path(), home.identity_dir() / "peer-addrs.json");
  ASSERT_TRUE(record(home, "peer", Value::parse(R"({"node_id":"ab","addrs":["1.2.3.4:5"]})")));
  EXPECT_EQ(read_file(home.peer_addresses_path()),
            "{\n  \"addrs\": {\n    \"peer\": {\n      \"node_id\": \"ab\",\n      \"addrs\": [\n"
            "        \"1.2.3.4:5\"\n      ]\n    }\n  }\n}");
  EXPECT_EQ(mode_of(home.identity_dir()), 0700u);
  EXPECT_EQ(mode_of(home.peer_addresses_path()), 0600u);
}

TEST(PeerAddrs, RecordingAnEqualValueKeepsTheModificationTime) {
  TempHome home;
  const fs::path path = home.peer_addresses_path();
  ASSERT_TRUE(record(home, "p", Value::parse(R"({"a":1,"b":[true,null]})")));
  age(path);
  const auto aged = fs::last_write_time(path);
  // The same members in the other order: key order does not matter for equality, so the call
  // succeeds without a write.
  ASSERT_TRUE(record(home, "p", Value::parse(R"({"b":[true,null],"a":1})")));
  EXPECT_EQ(fs::last_write_time(path), aged);

  ASSERT_TRUE(record(home, "p", Value::parse(R"({"a":2})")));
  EXPECT_NE(fs::last_write_time(path), aged);
  EXPECT_EQ(PeerAddrStore::load(home).addrs.at("p"), Value::parse(R"({"a":2})"));
}

TEST(PeerAddrs, EmptyStoreAndEntriesInKeyOrder) {
  TempHome home;
  const fs::path path = home.peer_addresses_path();
  ASSERT_TRUE(PeerAddrStore{}.save(home));
  EXPECT_EQ(read_file(path), "{\n  \"addrs\": {}\n}");
  // Keys sort by byte: B is 0x42, a is 0x61, b is 0x62 and the accented letter starts with 0xC3,
  // whatever the order of insertion.
  for (const char* id : {"b", "B", "a", "\xc3\xa9"}) ASSERT_TRUE(record(home, id, Value(id)));
  EXPECT_EQ(read_file(path),
            "{\n  \"addrs\": {\n    \"B\": \"B\",\n    \"a\": \"a\",\n    \"b\": \"b\",\n    "
            "\"\xc3\xa9\": \"\xc3\xa9\"\n  }\n}");
}

TEST(PeerAddrs, UnreadableFileIsReplacedByTheNewEntryAlone) {
  TempHome home;
  const fs::path path = home.peer_addresses_path();
  // A repeated top-level addrs key spoils the whole file just as broken JSON does, so neither old
  // nor older survives.
  for (const char* text : {R"({"addrs":{"old":1},"addrs":{"older":2}})", "not json"}) {
    write_file(path, text);
    ASSERT_TRUE(record(home, "new", Value(3)));
    EXPECT_EQ(read_file(path), "{\n  \"addrs\": {\n    \"new\": 3\n  }\n}") << text;
  }
  // A repeated peer inside addrs is accepted, and the later value wins. The unknown extra key is
  // dropped on load and therefore missing after the save.
  write_file(path, R"({"extra":true,"addrs":{"old":1,"old":{"k":2}}})");
  const auto store = PeerAddrStore::load(home);
  ASSERT_EQ(store.addrs.size(), 1u);
  EXPECT_EQ(store.addrs.at("old"), Value::parse(R"({"k":2})"));
  ASSERT_TRUE(store.save(home));
  EXPECT_EQ(read_file(path), "{\n  \"addrs\": {\n    \"old\": {\n      \"k\": 2\n    }\n  }\n}");
}

TEST(PeerAddrs, StoredValuesAreWrittenBackAsTheyWereStored) {
  TempHome home;
  const fs::path path = home.peer_addresses_path();
  // Converting these to double and back would change them: 1.50 loses its zero and the
  // thirty-digit integer its low digits.
  write_file(path, R"({"addrs":{"b":{"n":1e300,"z":-0,"f":1.50,"e":1E5,"s":"\u00e9",)"
                   R"("big":123456789012345678901234567890},"c":[-0]}})");
  ASSERT_TRUE(record(home, "a", Value(1)));
  EXPECT_EQ(read_file(path),
            "{\n  \"addrs\": {\n    \"a\": 1,\n    \"b\": {\n      \"n\": 1e300,\n      "
            "\"z\": -0,\n      \"f\": 1.50,\n      \"e\": 1E5,\n      \"s\": \"\\u00e9\",\n"
            "      \"big\": 123456789012345678901234567890\n    },\n    \"c\": [\n      -0\n    ]\n"
            "  }\n}");
  // An equal value keeps the stored text; another value replaces it.
  ASSERT_TRUE(record(home, "c", Value::parse("[0]")));
  // -0 equals 0, so recording [0] is no change and the stored text stays.
  EXPECT_NE(read_file(path).find("-0\n    ]"), std::string::npos);
  ASSERT_TRUE(record(home, "c", Value::parse("[1e300]")));
  EXPECT_NE(read_file(path).find("\"c\": [\n      1e+300\n    ]"), std::string::npos);
  EXPECT_NE(read_file(path).find("\"n\": 1e300"), std::string::npos);
}

TEST(PeerAddrs, UpdateReportsAChangeAndFailedSaveIsReturned) {
  PeerAddrStore store;
  EXPECT_TRUE(store.update("p", Value(1)));
  EXPECT_FALSE(store.update("p", Value(1)));
  // An integer and a floating-point number of the same size are different values here, so this
  // counts as a change.
  EXPECT_TRUE(store.update("p", Value(1.0)));
  // Null is an entry like others: storing it first is a change, and it counts towards the size.
  EXPECT_TRUE(store.update("q", Value(nullptr)));
  EXPECT_FALSE(store.update("q", Value(nullptr)));
  EXPECT_EQ(store.addrs.size(), 2u);

  TempDir dir;
  write_file(dir.path() / "blocker", "");
  // A regular file stands where the home folder should be, so nothing can be created below it.
  const Home blocked(dir.path() / "blocker");
  EXPECT_FALSE(record(blocked, "p", Value(1)));
  EXPECT_FALSE(store.save(blocked));
}

}  // namespace
}  // namespace mox::store::peer_addresses
