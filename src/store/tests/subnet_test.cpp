/*
 * Checks the store of subnet records: loading it from the home's file, creating and finding
 * records in memory, and saving them back. Loading accepts several JSON layouts, while render and
 * save give one canonical text, so most file tests write a layout, load it and compare what comes
 * out. Changes made by create reach the disk only through save.
 */
#include "mox/store/subnet.hpp"

#include <gtest/gtest.h>

#include "identity_test_support.hpp"

namespace mox::store::subnet {
namespace {

using namespace identity_test_support;

// Byte i is i * 15 cut to eight bits: 17 gives 255 (ff), 18 gives 270, which wraps to 14 (0e).
// Every byte differs, so a swapped or dropped one would show in the hex text.
Seed counting_seed() {
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 15);
  return seed;
}

TEST(SubnetStore, EmptyStoreWithoutFileSavesTheGoldenText) {
  TempHome home;
  SubnetStore store = SubnetStore::load(home);
  EXPECT_TRUE(store.subnets.empty());
  ASSERT_TRUE(store.save(home));
  // The text has no newline at its end. The modes below let only the owner into the directory and
  // the file.
  EXPECT_EQ(read_file(home.subnet_path()), "{\n  \"subnets\": []\n}");
  EXPECT_EQ(mode_of(home.identity_dir()), 0700u);
  EXPECT_EQ(mode_of(home.subnet_path()), 0600u);
}

TEST(SubnetStore, ReadsEveryAcceptedFormAndWritesTheCanonicalOne) {
  TempHome home;
  const fs::path path = home.subnet_path();
  const std::string canonical =
      "{\n  \"subnets\": [\n    {\n      \"name\": \"home\",\n      \"seed_hex\": \"ab\",\n"
      "      \"epoch\": 3,\n      \"created\": \"12\",\n      \"hide_new_endpoints\": false\n    "
      "}\n  ]\n}";
  // Objects may have keys in any order, unknown keys, and nulls for optional fields. In the array
  // form the fields go by position: name, seed, epoch, previous seed, user, created, and a hide
  // flag that may be left out. Absent optionals are not written, but the flag always is, as false.
  const std::string texts[] = {
      R"({"subnets":[{"name":"home","seed_hex":"ab","epoch":3,"created":"12"}]})",
      R"({"subnets":[{"name":"home","seed_hex":"ab","epoch":3,"prev_seed_hex":null,"user":null,"created":"12"}]})",
      R"({"x":{"y":1},"subnets":[{"extra":1,"name":"home","seed_hex":"ab","epoch":3,"created":"12"}]})",
      R"([[["home","ab",3,null,null,"12"]]])",
      R"([[["home","ab",3,null,null,"12",false]]])",
      " \n"
      R"({"subnets":[{"created":"12","epoch":3,"seed_hex":"ab","name":"home"}]})"
      "\n ",
  };
  for (const auto& text : texts) {
    write_file(path, text);
    const SubnetStore store = SubnetStore::load(home);
    ASSERT_EQ(store.subnets.size(), 1u) << text;
    EXPECT_EQ(render(store), canonical) << text;
  }
  // A missing list of subnets counts as an empty one, in the object and the array form alike.
  for (const char* empty : {"{}", "[]", "[[]]", R"({"subnets":[]})"}) {
    write_file(path, empty);
    EXPECT_TRUE(SubnetStore::load(home).subnets.empty()) << empty;
  }
}

TEST(SubnetStore, KeepsOptionalTextsAndNonAsciiAsWritten) {
  TempHome home;
  const fs::path path = home.subnet_path();
  write_file(
      path,
      R"({"subnets":[{"name":"h\u00e9","seed_hex":"ab","epoch":3,"prev_seed_hex":"cd","user":"q\"x","created":"1","hide_new_endpoints":true}]})");
  const SubnetStore store = SubnetStore::load(home);
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(
      render(store),
      "{\n  \"subnets\": [\n    {\n      \"name\": \"h\xc3\xa9\",\n      \"seed_hex\": \"ab\",\n"
      "      \"epoch\": 3,\n      \"prev_seed_hex\": \"cd\",\n      \"user\": \"q\\\"x\",\n"
      "      \"created\": \"1\",\n      \"hide_new_endpoints\": true\n    }\n  ]\n}");
}

TEST(SubnetStore, CreateAppendsAndRefusesAKnownName) {
  SubnetStore store;
  auto made = store.create("home", counting_seed(), 7);
  ASSERT_TRUE(made);
  const SubnetRecord& home = made->get();
  EXPECT_EQ(home.seed_hex, "000f1e2d3c4b5a69788796a5b4c3d2e1f0ff0e1d");
  EXPECT_EQ(home.epoch, 7u);
  EXPECT_FALSE(home.prev_seed_hex || home.user || home.hide_new_endpoints);
  EXPECT_FALSE(home.created.empty());
  EXPECT_EQ(home.created.find_first_not_of("0123456789"), std::string::npos);

  // The seed and epoch differ from the first call, so the epoch still being 7 shows that a refused
  // create does not overwrite the record.
  auto again = store.create("home", Seed{}, 9);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SubnetStoreErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().to_string(), "subnet already exists: home");
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(store.subnets[0].epoch, 7u);

  // Names are compared byte for byte: a capital letter or a trailing space makes a different
  // subnet.
  ASSERT_TRUE(store.create("Home", Seed{}, 1));
  ASSERT_TRUE(store.create("home ", Seed{}, 1));
  ASSERT_EQ(store.subnets.size(), 3u);
  EXPECT_EQ(store.subnets[1].name, "Home");
  EXPECT_EQ(store.subnets[2].name, "home ");
  EXPECT_EQ(store.subnets[1].seed_hex, std::string(40, '0'));
  EXPECT_EQ(store.find("Home"), &store.subnets[1]);
  EXPECT_EQ(store.find("HOME"), nullptr);
}

TEST(SubnetStore, CreatedTextIsWholeSecondsOrZeroBeforeTheEpoch) {
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(created_text(epoch), "0");
  // 1999 ms is cut to 1 second, not rounded to 2. Times before the epoch would count negative and
  // are held at 0.
  EXPECT_EQ(created_text(epoch + milliseconds(1999)), "1");
  EXPECT_EQ(created_text(epoch - milliseconds(1)), "0");
  EXPECT_EQ(created_text(epoch - std::chrono::hours(24 * 365)), "0");
  EXPECT_EQ(created_text(epoch + std::chrono::seconds(1700000000)), "1700000000");
}

TEST(SubnetStore, SaveReplacesAnUnreadableFileAndReportsFailures) {
  TempHome home;
  // A byte order mark stands before the JSON. Load must still give a usable store, and the single
  // record read back below shows that it started empty.
  write_file(home.subnet_path(), "\xEF\xBB\xBF{\"subnets\":[]}");
  SubnetStore store = SubnetStore::load(home);
  ASSERT_TRUE(store.create("home", Seed{}, 1));
  ASSERT_TRUE(store.save(home));
  const SubnetStore back = SubnetStore::load(home);
  ASSERT_EQ(back.subnets.size(), 1u);
  EXPECT_EQ(back.subnets[0], store.subnets[0]);

  // A regular file stands where the home directory should be, so nothing can be created beneath
  // it.
  write_file(home.root() / "blocker", "");
  auto failed = store.save(Home(home.root() / "blocker"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SubnetStoreErrorKind::Io);
  EXPECT_TRUE(failed.error().to_string().starts_with("subnet store io: "))
      << failed.error().to_string();
  // A failed save leaves the records in memory as they were.
  EXPECT_EQ(store.subnets.size(), 1u);
}

}  // namespace
}  // namespace mox::store::subnet
