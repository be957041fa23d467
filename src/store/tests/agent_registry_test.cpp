/*
 * Checks the agent registry against a real SQLite file in a temporary folder: which rows pruning
 * keeps, how pids and addresses decode, and what callers get when the registry cannot be opened.
 * The fixture lets the store create the database, then opens a raw connection to the same file to
 * plant rows the store itself might not write. Perch records are planted as info.json files in a
 * folder named after the agent id, beside the registry. Results are read back through the store's
 * functions and through the raw connection.
 */
#include "mox/store/agent_registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "db_test_support.hpp"
#include "mox/testkit/dead_pid.hpp"

namespace mox::store::agent_registry {
namespace {

using namespace db_test_support;
using testkit::dead_pid;

class AgentRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store has to create the file and its agents table first; the raw connection only uses
    // what is there.
    ASSERT_TRUE(open(owlery_));
    conn_.emplace(raw_connection(owlery_ / ".registry"));
  }

  // The pid is a raw SQLite value, so a test can store a negative, oversized or textual one.
  void add(std::string_view id, sqlite::Value pid, std::string_view address = "127.0.0.1:4000") {
    exec(*conn_, "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'then')",
         {id, address, pid});
  }

  void perch_status(std::string_view id, std::string_view status) {
    write_file(owlery_ / id / "info.json",
               R"({"id":"x","status":")" + std::string(status) + R"("})");
  }

  // The inner query sorts the ids, so expected strings are alphabetical whatever the insertion
  // order. For no rows group_concat gives NULL, which coalesce turns into an empty string.
  std::string remaining() {
    return query_text(
        *conn_,
        "SELECT coalesce(group_concat(id, ','), '') FROM (SELECT id FROM agents ORDER BY id)");
  }

  // Declaration order matters: owlery_ is built from dir_, and conn_ comes last so that it closes
  // before the folder goes away.
  TempDir dir_;
  fs::path owlery_ = dir_.path() / "owlery";
  std::optional<sqlite::Connection> conn_;
};

TEST(AgentRegistry, LookupInAFolderWithoutRegistryCreatesAnEmptyOne) {
  TempDir dir;
  const auto folder = dir.path() / "a" / "owlery";
  EXPECT_EQ(lookup_agent("x", folder), std::nullopt);
  ASSERT_TRUE(fs::exists(folder / ".registry"));
  auto conn = raw_connection(folder / ".registry");
  EXPECT_EQ(query_text(conn, "SELECT count(*) FROM agents"), "0");
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
}

TEST_F(AgentRegistryTest, PruneDecidesByPerchStatusElseByPid) {
  const auto live = static_cast<std::int64_t>(::getpid());
  const auto dead = static_cast<std::int64_t>(dead_pid());
  // A text status outranks the pid: online-dead stays though its process is gone, and offline-live
  // goes though its process runs.
  const struct {
    std::string_view id;
    std::optional<std::string_view> status;  // none: no perch folder
    std::int64_t pid;
    bool kept;
  } cases[] = {
      {"online-live", "online", live, true},      {"online-dead", "online", dead, true},
      {"offline-live", "offline", live, false},   {"offline-dead", "offline", dead, false},
      {"noperch-live", std::nullopt, live, true}, {"noperch-dead", std::nullopt, dead, false},
      {"noperch-zero", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    add(c.id, c.pid);
    if (c.status) perch_status(c.id, *c.status);
  }
  // A perch whose record has no text status falls back to the pid.
  add("numeric-status", dead);
  write_file(owlery_ / "numeric-status" / "info.json", R"({"status":1})");

  ASSERT_TRUE(prune_dead_agents(owlery_));
  EXPECT_EQ(remaining(), "noperch-live,online-dead,online-live");
}

TEST_F(AgentRegistryTest, RowsWhoseIdIsNoEndpointIdArePrunedWithoutReadingOutside) {
  // Records that would keep the rows, were their paths followed out of the owlery.
  const auto live = static_cast<std::int64_t>(::getpid());
  // Joining a path with an absolute one drops the left side, so with this id owlery_ / id would be
  // this very folder.
  const fs::path absolute = dir_.path() / "elsewhere";
  write_file(dir_.path() / "outside" / "info.json", R"({"status":"online"})");
  write_file(absolute / "info.json", R"({"status":"online"})");
  // The four rows share a live pid, so only the form of the id can decide which are pruned.
  add("../outside", live);
  add(absolute.native(), live);
  add("a.b", live);
  add("kept", live);
  ASSERT_TRUE(prune_dead_agents(owlery_));
  EXPECT_EQ(remaining(), "kept");
}

TEST_F(AgentRegistryTest, PidsOutsideTheUnsignedRangeAreNeverPrunedNorRead) {
  add("negative", std::int64_t{-1});
  add("too-big", std::int64_t{4294967296});
  add("text", std::string_view("0"));  // INTEGER affinity stores it as 0: decodes, dead
  add("words", std::string_view("abc"));
  // The last value that fits 32 unsigned bits: it decodes, and is pruned as dead, while 4294967296
  // above is one too many and stays.
  add("largest", std::int64_t{4294967295});
  ASSERT_TRUE(prune_dead_agents(owlery_));
  EXPECT_EQ(remaining(), "negative,too-big,words");
  EXPECT_EQ(agent_pid("negative", owlery_), std::nullopt);
  EXPECT_EQ(agent_pid("too-big", owlery_), std::nullopt);
  EXPECT_EQ(agent_pid("words", owlery_), std::nullopt);
}

TEST_F(AgentRegistryTest, ReadsPidAndAddress) {
  const auto live = static_cast<std::int64_t>(::getpid());
  add("a", live, "[::1]:9000");
  add("b", std::int64_t{4294967295}, "10.0.0.1:1");
  // SQLite's column affinity leaves blobs as they are, so the value stays a blob although its one
  // byte is a letter.
  exec(*conn_, "UPDATE agents SET address = x'61' WHERE id = 'b'");
  EXPECT_EQ(agent_pid("a", owlery_), static_cast<std::uint32_t>(live));
  EXPECT_EQ(agent_pid("b", owlery_), 4294967295u);
  EXPECT_EQ(agent_address("a", owlery_), "[::1]:9000");
  EXPECT_EQ(agent_address("b", owlery_), std::nullopt);  // a blob is not text
  EXPECT_EQ(agent_address("missing", owlery_), std::nullopt);
  EXPECT_EQ(agent_pid("missing", owlery_), std::nullopt);
}

TEST_F(AgentRegistryTest, LookupPrunesFirst) {
  add("alive", static_cast<std::int64_t>(::getpid()), "127.0.0.1:1");
  add("gone", std::int64_t{0}, "127.0.0.1:2");
  EXPECT_EQ(lookup_agent("alive", owlery_), "127.0.0.1:1");
  EXPECT_EQ(lookup_agent("gone", owlery_), std::nullopt);
  EXPECT_EQ(remaining(), "alive");
}

TEST_F(AgentRegistryTest, DeleteRemovesOneRowAndAcceptsUnknownIds) {
  // Pid 0 counts as dead when pruning, so the survival of b also shows that deleting does not
  // prune.
  add("a", std::int64_t{0});
  add("b", std::int64_t{0});
  ASSERT_TRUE(delete_agent("a", owlery_));
  ASSERT_TRUE(delete_agent("never", owlery_));
  EXPECT_EQ(remaining(), "b");
}

TEST(AgentRegistry, AFolderThatCannotBeCreatedFailsTheOpen) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so the owlery cannot be created.
  write_file(dir.path() / "file", "x");
  const auto folder = dir.path() / "file" / "owlery";
  EXPECT_FALSE(delete_agent("a", folder));
  EXPECT_FALSE(prune_dead_agents(folder));
  EXPECT_EQ(lookup_agent("a", folder), std::nullopt);
  EXPECT_EQ(agent_pid("a", folder), std::nullopt);
}

}  // namespace
}  // namespace mox::store::agent_registry
