/*
 * Checks the notification store on real SQLite files: listing, single reads, the surfaced and seen
 * marks, and what happens with damaged data, failed commits and rival processes. In the fixture,
 * the store under test and a raw connection share one database; rows are inserted and spoiled
 * through the raw connection, and the store must then cope with them. The marks return whether
 * they changed anything, and an error is kept apart from both answers. The last tests start this
 * binary again as helper processes that mark viewers on one row at the same time.
 */
#include "mox/store/notifications.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "db_test_support.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/process.hpp"

namespace mox::store::notifications {
namespace {

using namespace db_test_support;

class NotifStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store opens first because it creates the folder and the table; only then can the raw
    // connection work on the same file.
    auto opened = NotifStore::open_at(path_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_.emplace(std::move(*opened));
    writer_ = raw_connection(path_);
  }

  // Leaves out seen and last_surfaced_ms, so they take the defaults of the table.
  void insert(std::string_view id, std::string_view subnet, std::int64_t created_ms,
              std::int64_t dismissed = 0) {
    exec(writer_,
         "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed) "
         "VALUES (?1, ?2, 'ping', 'sender', 'hello', ?3, ?4)",
         {id, subnet, created_ms, dismissed});
  }

  std::vector<std::string> active_ids(std::string_view subnet) {
    auto listed = store_->list_active(subnet);
    // On an error this records the failure and the helper returns an empty list, so the caller's
    // comparison still runs.
    EXPECT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> ids;
    for (const auto& record : listed.value_or(std::vector<NotifRecord>{}))
      ids.push_back(record.notif_id);
    return ids;
  }

  // Reads the column past the store's own parsing, so a test sees the exact text that was written.
  std::string stored_seen(std::string_view id) {
    return query_text(writer_,
                      "SELECT seen FROM notifs WHERE notif_id = '" + std::string(id) + "'");
  }

  TempDir dir_;
  fs::path path_ = dir_.path() / "identity" / "notifs.db";
  std::optional<NotifStore> store_;
  // Points to another file until SetUp, since the real database does not exist yet when the
  // members are built.
  sqlite::Connection writer_ = raw_connection(dir_.path() / "unused.db");
};

TEST_F(NotifStoreTest, OpenCreatesTheFolderAndAnEmptyTable) {
  EXPECT_TRUE(fs::is_directory(dir_.path() / "identity"));
  EXPECT_EQ(active_ids("any"), std::vector<std::string>{});
  EXPECT_EQ(query_text(writer_, "PRAGMA journal_mode"), "wal");
}

TEST(NotifStoreHome, OpenUsesTheIdentityFolderOfTheHome) {
  TempDir dir;
  auto store = NotifStore::open(Home(dir.path() / "home"));
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_TRUE(fs::exists(dir.path() / "home" / "identity" / "notifs.db"));
  // The first store to create the identity folder makes it owner-only, as the
  // seeds and keys that follow it there need.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "home" / "identity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NotifStoreTest, ListsUndismissedRowsOfTheSubnetInOrderAndSkipsRowsThatDoNotDecode) {
  // Rows come by created_ms and then by id: n0 at 5, then n1 before n2, which tie at 10. The row
  // "gone" is dismissed, as any value other than 0 means, and "aa" must not match the subnet "a".
  insert("n2", "a", 10);
  insert("n1", "a", 10);
  insert("n0", "a", 5);
  insert("gone", "a", 1, 7);
  insert("other", "b", 1);
  insert("a-prefix", "aa", 1);
  // Each row below breaks one column's storage class.
  const struct {
    std::string_view id;
    std::string_view column_sql;
  } broken[] = {
      {"bad-created-text", "created_ms = 'soon'"},
      {"bad-created-real", "created_ms = 1.5"},
      {"bad-dismissed", "dismissed = 'no'"},
      {"bad-body-blob", "body = x'ff00'"},
      {"bad-kind-number", "kind = 12"},  // TEXT affinity stores it as text: decodes
      {"bad-surfaced", "last_surfaced_ms = x'00'"},
      {"bad-body-utf8", "body = CAST(x'ff' AS TEXT)"},
  };
  for (const auto& row : broken) {
    insert(row.id, "a", 20);
    exec(writer_, "UPDATE notifs SET " + std::string(row.column_sql) + " WHERE notif_id = ?1",
         {row.id});
  }
  // A seen column that is not an array of strings does not break the row: it is listed, with an
  // empty set of viewers.
  insert("bad-seen", "a", 30);
  exec(writer_, "UPDATE notifs SET seen = '{\"x\":1}' WHERE notif_id = 'bad-seen'");

  EXPECT_EQ(active_ids("a"),
            (std::vector<std::string>{"n0", "n1", "n2", "bad-kind-number", "bad-seen"}));
  EXPECT_EQ(active_ids("b"), std::vector<std::string>{"other"});
  EXPECT_EQ(active_ids("c"), std::vector<std::string>{});

  // The listing passes over these rows without a word, but asking for one by id gives the Decode
  // error.
  for (const auto& row : broken) {
    if (row.id == "bad-kind-number") continue;
    auto got = store_->get(row.id);
    ASSERT_FALSE(got) << row.id;
    EXPECT_TRUE(std::holds_alternative<DbError::Decode>(got.error().kind)) << row.id;
  }
  auto dismissed = store_->get("gone");
  // Two layers are checked: the call succeeded, and it found a row. A missing id is a success with
  // no row, as the last line shows.
  ASSERT_TRUE(dismissed && *dismissed);
  EXPECT_TRUE((*dismissed)->dismissed);
  EXPECT_EQ(store_->get("bad-seen").value()->seen, std::set<std::string>{});
  EXPECT_EQ(store_->get("missing").value(), std::nullopt);
}

// A read error (here every page of the table damaged) is the listing's error,
// not the end of the rows.
TEST_F(NotifStoreTest, AFailingStepIsAnErrorOfTheListing) {
  // Enough rows to make a listing that must read table pages behind the first one.
  for (int i = 0; i < 50; ++i) insert("n" + std::to_string(i), "a", i);
  ASSERT_EQ(active_ids("a").size(), 50u);
  // Both connections have to let go of the file. When the last one closes, SQLite moves the log
  // into the main file and deletes it; with a log left over, pages read from there could hide the
  // damage made below.
  store_.reset();
  writer_ = raw_connection(dir_.path() / "unused.db");
  ASSERT_FALSE(fs::exists(path_.string() + "-wal"));
  {
    // Page 1 holds the schema; everything after it is garbage now.
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    // Overwrites without changing the length, so the file is damaged and not cut short.
    file << std::string(fs::file_size(path_) - 4096, '\xA5');
  }
  auto reopened = NotifStore::open_at(path_);
  // Opening still succeeds, so the damage comes to light only when the listing steps through the
  // rows.
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  auto listed = reopened->list_active("a");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().to_string(), "database disk image is malformed");
}

TEST_F(NotifStoreTest, GetDecodesEveryColumn) {
  insert("n", "s", 42);
  exec(writer_, "UPDATE notifs SET seen = '[\"b\",\"a\"]', last_surfaced_ms = 7");
  // The viewers are stored as b, a and come back as a sorted set.
  const NotifRecord expected{"n", "s", "ping", "sender", "hello", 42, false, {"a", "b"}, 7};
  EXPECT_EQ(store_->get("n").value(), expected);
}

// It is all or nothing: one number, a trailing comma or text after the array gives an empty set,
// not the part read so far. Repeats collapse, so ["b","a","b"] becomes a and b.
TEST(SeenText, ParsesArraysOfStringsOnly) {
  const struct {
    std::string_view text;
    std::set<std::string> expected;
  } cases[] = {
      {"[]", {}},
      {R"(["b","a","b"])", {"a", "b"}},
      {" [ \"x\" ,\n\"y\" ] ", {"x", "y"}},
      {R"(["\u00e9"])", {"\xc3\xa9"}},
      {"{}", {}},
      {R"(["a",1])", {}},
      {R"(["a"] x)", {}},
      {R"(["a",])", {}},
      {"\"a\"", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_seen(c.text), c.expected) << c.text;
  EXPECT_EQ(serialize_seen({"b", "a", "q\"\n"}), R"(["a","b","q\"\n"])");
  EXPECT_EQ(serialize_seen({}), "[]");
}

// The time is stored only if it is greater than the stored one: after 100, both 100 and 50 return
// false and change nothing, while 150 is taken. An unknown id is false as well, not an error.
TEST_F(NotifStoreTest, MarkSurfacedOnlyMovesForward) {
  insert("n", "s", 1);
  EXPECT_TRUE(store_->mark_surfaced("n", 100).value());
  EXPECT_FALSE(store_->mark_surfaced("n", 100).value());
  EXPECT_FALSE(store_->mark_surfaced("n", 50).value());
  EXPECT_EQ(store_->get("n").value()->last_surfaced_ms, 100);
  EXPECT_TRUE(store_->mark_surfaced("n", 150).value());
  EXPECT_EQ(store_->get("n").value()->last_surfaced_ms, 150);
  EXPECT_FALSE(store_->mark_surfaced("missing", 500).value());
}

TEST_F(NotifStoreTest, MarkSeenAddsOnceAndStoresACompactSortedArray) {
  insert("n", "s", 1);
  EXPECT_TRUE(store_->mark_seen("n", "b").value());
  EXPECT_TRUE(store_->mark_seen("n", "a").value());
  EXPECT_FALSE(store_->mark_seen("n", "b").value());
  // The array is sorted and without spaces, whatever the order of the calls.
  EXPECT_EQ(stored_seen("n"), R"(["a","b"])");
  EXPECT_FALSE(store_->mark_seen("missing", "a").value());
  EXPECT_FALSE(writer_.in_transaction());

  insert("garbled", "s", 1);
  exec(writer_, "UPDATE notifs SET seen = 'not json' WHERE notif_id = 'garbled'");
  // Unreadable text counts as no viewers, so the mark succeeds and replaces it by a proper array.
  EXPECT_TRUE(store_->mark_seen("garbled", "v").value());
  EXPECT_EQ(stored_seen("garbled"), R"(["v"])");
}

TEST_F(NotifStoreTest, MarkSeenRefusesAViewerThatIsNotUtf8) {
  insert("n", "s", 1);
  auto marked = store_->mark_seen("n", "\xff");
  ASSERT_FALSE(marked);
  EXPECT_TRUE(std::holds_alternative<DbError::Io>(marked.error().kind));
  // The refusal comes before anything is stored: the column still has its default.
  EXPECT_EQ(stored_seen("n"), "[]");
}

TEST_F(NotifStoreTest, MarkSeenOfARowThatDoesNotDecodeFailsAndRollsBack) {
  insert("n", "s", 1);
  exec(writer_, "UPDATE notifs SET created_ms = 'x'");
  // The row is decoded as part of the change, so a bad created_ms stops the mark although only
  // seen would be written.
  auto marked = store_->mark_seen("n", "v");
  ASSERT_FALSE(marked);
  EXPECT_TRUE(std::holds_alternative<DbError::Decode>(marked.error().kind));
  // The write lock is free again: another connection can write at once.
  exec(writer_, "UPDATE notifs SET created_ms = 2");
  EXPECT_TRUE(store_->mark_seen("n", "v").value());
}

// A read transaction of another connection on a file outside WAL makes every
// COMMIT of the store fail as busy. The store must not stay inside the failed
// transaction: a later change would report success and then be lost.
TEST(NotifStoreCommit, AFailedCommitIsRolledBackSoLaterChangesLast) {
  TempDir dir;
  const auto path = dir.path() / "notifs.db";
  auto other = raw_connection(path);
  // The table is made by hand, because opening the file through the store would put it in WAL
  // mode, where a reader does not block a commit.
  exec(other,
       "CREATE TABLE notifs (notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT NOT NULL, "
       "from_id TEXT NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, "
       "dismissed INTEGER NOT NULL DEFAULT 0, seen TEXT NOT NULL DEFAULT '[]', "
       "last_surfaced_ms INTEGER NOT NULL DEFAULT 0)");
  exec(other,
       "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) VALUES "
       "('n','s','k','f','b',1)");
  exec(other, "BEGIN");
  // BEGIN alone takes no lock. This read takes the shared one, which is then held until the COMMIT
  // below and also keeps the store from switching the file to WAL as it opens.
  EXPECT_EQ(query_text(other, "SELECT count(*) FROM notifs"), "1");

  // Set before the store opens, so that the blocked commit gives up after a millisecond and the
  // test does not sit through a long wait.
  ScopedEnv timeout("MOX_REGISTRY_BUSY_TIMEOUT_MS", "1");
  {
    auto store = NotifStore::open_at(path);
    ASSERT_TRUE(store) << store.error().to_string();
    auto marked = store->mark_seen("n", "v");
    ASSERT_FALSE(marked);
    EXPECT_TRUE(marked.error().is_busy_or_locked()) << marked.error().to_string();

    // Ends the read, so the next change of the store can commit.
    exec(other, "COMMIT");
    EXPECT_TRUE(store->mark_surfaced("n", 5).value());
  }
  // A fresh store sees only what was committed: the surfaced time of 5 is there, and the viewer
  // from the failed commit is not.
  auto reopened = NotifStore::open_at(path);
  ASSERT_TRUE(reopened);
  const auto record = reopened->get("n").value().value();
  EXPECT_EQ(record.last_surfaced_ms, 5);
  EXPECT_EQ(record.seen, std::set<std::string>{});
}

// Run only as a child of the test below, which names the file and the viewers.
TEST(NotifStoreHelperProcess, MarksViewersNamedInTheEnvironment) {
  const auto path = platform::env::get("MOX_TEST_NOTIFS_DB");
  const auto prefix = platform::env::get("MOX_TEST_NOTIFS_VIEWER");
  if (!path || !prefix) GTEST_SKIP() << "helper process only";
  auto store = NotifStore::open_at(*path);
  ASSERT_TRUE(store) << store.error().to_string();
  for (int i = 0; i < 25; ++i) {
    auto marked = store->mark_seen("n", *prefix + std::to_string(i));
    ASSERT_TRUE(marked) << marked.error().to_string();
    // Each name is new to the row, so a false here would mean that the mark was taken for a
    // repeat.
    ASSERT_TRUE(*marked);
  }
}

TEST(NotifStoreProcesses, TwoProcessesMarkingDifferentViewersBothLand) {
  TempDir dir;
  const auto path = dir.path() / "notifs.db";
  {
    // Creates the table and closes again, so the row can be inserted before either child starts.
    auto store = NotifStore::open_at(path);
    ASSERT_TRUE(store);
  }
  auto writer = raw_connection(path);
  exec(writer,
       "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) VALUES "
       "('n','s','k','f','b',1)");

  std::vector<platform::process::Spawned> children;
  for (const std::string prefix : {"a", "b"}) {
    platform::process::Command command;
    // The link is resolved here, in this process, so the child is given the path of this very
    // binary.
    command.program = fs::read_symlink("/proc/self/exe").string();
    command.args = {"--gtest_filter=NotifStoreHelperProcess.*"};
    command.env = platform::env::with_overrides(
        platform::env::snapshot(),
        {{"MOX_TEST_NOTIFS_DB", path.string()}, {"MOX_TEST_NOTIFS_VIEWER", prefix}});
    auto spawned = platform::process::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    // Both children are started before either is waited for, so that their marks can overlap.
    children.push_back(std::move(*spawned));
  }
  for (auto& child : children) EXPECT_EQ(child.child.wait()->code_or_signal(), 0);

  auto store = NotifStore::open_at(path);
  ASSERT_TRUE(store);
  const auto seen = store->get("n").value().value().seen;
  // 25 viewers from each child make 50. Every mark rewrites the whole array, so if two overlapped
  // without a lock, one would drop the other's name. The count also shows that the helpers ran,
  // since a skipped test exits with 0 too.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(seen.contains("a0") && seen.contains("a24") && seen.contains("b0") &&
              seen.contains("b24"));
}

}  // namespace
}  // namespace mox::store::notifications
