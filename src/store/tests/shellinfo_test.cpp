/*
 * Tests the records of shells, each an info.json in its own folder under base/owner/shells.
 * Records are written and read one at a time; listing, lookup and removal work on an owner's whole
 * folder. Lookup and removal accept a folder name or an alias, the folder name first. Since
 * removal deletes folders, the later tests insist that a name which is not a single path component
 * reaches nothing outside.
 */
#include "mox/store/shellinfo.hpp"

#include <gtest/gtest.h>

#include "db_test_support.hpp"

namespace mox::store::shellinfo {
namespace {

using namespace db_test_support;

// The type must be Shell, as read_shell rejects a record of another type; tests vary only the
// owner and the alias.
ShellInfo shell(std::string owner, std::optional<std::string> alias = std::nullopt) {
  return ShellInfo{"Shell", std::move(owner), "codex:fast", "online", std::move(alias)};
}

std::vector<std::string> names(const std::vector<Shell>& shells) {
  std::vector<std::string> out;
  for (const auto& [name, info] : shells) out.push_back(name);
  return out;
}

class ShellInfoTest : public ::testing::Test {
 protected:
  fs::path folder(std::string_view name) const { return base_ / "owner" / "shells" / name; }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves just this helper while
  // the calling test goes on.
  void add(std::string_view name, std::optional<std::string> alias = std::nullopt) {
    ASSERT_TRUE(write_shell(folder(name), shell("owner", std::move(alias))));
  }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  fs::path base_ = dir_.path() / "owlery";
};

TEST_F(ShellInfoTest, WritesPrettyJsonInKeyOrderAndReadsItBack) {
  ASSERT_TRUE(write_shell(folder("s"), shell("owner", "x")));
  EXPECT_EQ(
      read_file(folder("s") / "info.json"),
      "{\n  \"type\": \"Shell\",\n  \"owner\": \"owner\",\n  \"adapter_name\": \"codex:fast\",\n"
      "  \"status\": \"online\",\n  \"alias\": \"x\"\n}");
  EXPECT_EQ(read_shell(folder("s")), shell("owner", "x"));

  // Writing again replaces the record as a whole, and an absent alias leaves its key out instead
  // of writing null.
  ASSERT_TRUE(write_shell(folder("s"), shell("owner")));
  EXPECT_EQ(read_file(folder("s") / "info.json").find("alias"), std::string::npos);
  EXPECT_EQ(read_shell(folder("s")), shell("owner"));
}

TEST_F(ShellInfoTest, ReadsOnlyWellFormedShellRecords) {
  const std::string fields = R"("owner":"owner","adapter_name":"codex:fast","status":"online")";
  // A null alias and an unknown key are tolerated. A repeated key is not, even if it is unknown,
  // nested or has the same value twice. Each kind of bad record reads as nothing, the same result
  // as for a folder that does not exist.
  const struct {
    std::string_view name;
    std::string text;
    std::optional<ShellInfo> expected;
  } cases[] = {
      {"null-alias", R"({"type":"Shell",)" + fields + R"(,"alias":null})", shell("owner")},
      {"extra-key", R"({"type":"Shell",)" + fields + R"(,"pid":4})", shell("owner")},
      {"other-type", R"({"type":"Agent",)" + fields + "}", std::nullopt},
      {"missing-status", R"({"type":"Shell","owner":"o","adapter_name":"a"})", std::nullopt},
      {"repeated-key", R"({"type":"Shell","type":"Shell",)" + fields + "}", std::nullopt},
      {"repeated-unknown-key", R"({"zz":1,"zz":2,"type":"Shell",)" + fields + "}", std::nullopt},
      {"repeated-nested-key", R"({"x":{"y":1,"y":1},"type":"Shell",)" + fields + "}", std::nullopt},
      {"wrong-type", R"({"type":"Shell",)" + fields + R"(,"alias":3})", std::nullopt},
      {"not-json", "{", std::nullopt},
      {"not-utf8", "{\"type\":\"Shell\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(folder(c.name) / "info.json", c.text);
    EXPECT_EQ(read_shell(folder(c.name)), c.expected) << c.name;
  }
  EXPECT_EQ(read_shell(folder("absent")), std::nullopt);

  // The extra key is gone once the record is written back.
  ASSERT_TRUE(write_shell(folder("extra-key"), *read_shell(folder("extra-key"))));
  EXPECT_EQ(read_file(folder("extra-key") / "info.json").find("pid"), std::string::npos);
}

TEST_F(ShellInfoTest, ListsRealShellFoldersInNameOrder) {
  add("b");
  add("a");
  add("B");
  // From here on come entries that must not be listed: a record of another type, a plain file
  // holding valid record text, a folder without a record, and a symlink to the real shell a.
  write_file(folder("foreign") / "info.json",
             R"({"type":"Other","owner":"o","adapter_name":"a","status":"s"})");
  write_file(folder("plain-file"),
             R"({"type":"Shell","owner":"o","adapter_name":"a","status":"s"})");
  fs::create_directories(folder("empty"));
  fs::create_directory_symlink(folder("a"), folder("link"));

  // Names sort by byte, so the capital B precedes a.
  EXPECT_EQ(names(list_shells(base_, "owner")), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(list_shells(base_, "nobody").empty());
}

TEST_F(ShellInfoTest, LookupPrefersTheFolderNameThenTheFirstAlias) {
  add("a", "x");
  add("b", "x");
  add("c", "a");
  add("y");
  // Both a and b have the alias x, and the first in folder name order wins.
  EXPECT_EQ(lookup_shell(base_, "owner", "x")->first, "a");
  // c has the alias a, but a folder of that name exists and goes first.
  EXPECT_EQ(lookup_shell(base_, "owner", "a")->first, "a");
  EXPECT_EQ(lookup_shell(base_, "owner", "y")->second, shell("owner"));
  EXPECT_EQ(lookup_shell(base_, "owner", "X"), std::nullopt);
  EXPECT_EQ(lookup_shell(base_, "nobody", "a"), std::nullopt);
}

TEST_F(ShellInfoTest, RemoveByAliasReturnsTheFolderName) {
  add("real", "nick");
  // A second file shows that removal takes the folder with all its contents and not only the
  // record.
  write_file(folder("real") / "spool.db", "data");
  EXPECT_EQ(remove_shell(base_, "owner", "nick").value(), "real");
  EXPECT_FALSE(fs::exists(folder("real")));
  EXPECT_TRUE(fs::is_directory(base_ / "owner" / "shells"));

  auto missing = remove_shell(base_, "owner", "nick");
  ASSERT_FALSE(missing);
  const auto* not_found = std::get_if<ShellInfoError::NotFound>(&missing.error().kind);
  ASSERT_NE(not_found, nullptr);
  // The error carries the name that was asked for.
  EXPECT_EQ(not_found->name, "nick");
  EXPECT_EQ(missing.error().to_string(), "NotFound(\"nick\")");
}

// Every place a bad name could reach holds a valid shell record, so a lookup
// or removal that strayed there would find it.
TEST_F(ShellInfoTest, NamesThatAreNotOneComponentReachNothing) {
  add("inside");
  const fs::path decoys[] = {
      base_ / "owner",                        // owner/shells/..
      base_ / "owner" / "shells",             // owner/shells/. and owner/shells/
      base_ / "other" / "shells" / "inside",  // a sibling's shell
      dir_.path() / "shells" / "inside",      // base/../shells/inside
      base_ / "shells" / "inside",            // base/./shells/inside
  };
  for (const auto& decoy : decoys) ASSERT_TRUE(write_shell(decoy, shell("decoy")));

  using namespace std::string_literals;
  // The s suffix keeps the characters behind the embedded zero, where a plain literal would end. A
  // C call such as open would see only the two dots in that name, so it has to be refused while
  // its full length is known.
  const std::string bad_shells[] = {
      "", ".", "..", "../../other/shells/inside", "..\\x", "/", "\\", "..\0x"s, "x/.."};
  for (const auto& query : bad_shells) {
    EXPECT_EQ(lookup_shell(base_, "owner", query), std::nullopt) << query;
    EXPECT_FALSE(remove_shell(base_, "owner", query)) << query;
  }
  // Joined to the base, an empty owner or a single dot would lead to base/shells/inside, and two
  // dots to the shells folder beside the base; decoys wait in both.
  const std::string bad_owners[] = {"", ".", "..", "owner/../other", "..\0x"s, "/", "\\"};
  for (const auto& owner : bad_owners) {
    EXPECT_TRUE(list_shells(base_, owner).empty()) << owner;
    EXPECT_EQ(lookup_shell(base_, owner, "inside"), std::nullopt) << owner;
    EXPECT_FALSE(remove_shell(base_, owner, "inside")) << owner;
  }
  // Reading them all back shows that none of the refused removals deleted anything.
  for (const auto& decoy : decoys) EXPECT_TRUE(read_shell(decoy)) << decoy;
  EXPECT_TRUE(read_shell(folder("inside")));
}

TEST_F(ShellInfoTest, AnAliasThatIsNoFolderNameStillFindsItsShell) {
  // An alias is matched as text against the records. Two dots cannot be a folder name, so the
  // search goes on to the aliases, and removal then deletes the folder real and not the owner's
  // folder.
  add("real", "..");
  EXPECT_EQ(lookup_shell(base_, "owner", "..")->first, "real");
  EXPECT_EQ(remove_shell(base_, "owner", "..").value(), "real");
  EXPECT_TRUE(fs::is_directory(base_ / "owner" / "shells"));
}

TEST_F(ShellInfoTest, WriteFailsWhenTheFolderCannotBeCreated) {
  // A regular file takes the place of the shells folder, so no folder can be created below it.
  write_file(base_ / "owner" / "shells", "a file");
  EXPECT_FALSE(write_shell(folder("s"), shell("owner")));
}

}  // namespace
}  // namespace mox::store::shellinfo
