/*
 * Tests opening SQLite files and the errors and timeout that go with it. The timeout tests set an
 * environment variable and read it back through busy_timeout. The open tests run open_file on
 * paths in a temporary folder: fresh, locked by another connection, full of junk or lacking a
 * parent folder. Failures come back as a DbError, which the tests check by SQLite code and by
 * text.
 */
#include "mox/store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "db_test_support.hpp"

namespace mox::store::db {
namespace {

using namespace db_test_support;
using std::chrono::milliseconds;

// The primary result code of a SQLite failure; -1 for a failure of another kind.
int sqlite_code(const DbError& error) {
  // get_if gives null when the error holds another kind, so a failed comparison shows -1 instead
  // of throwing.
  const auto* failed = std::get_if<DbError::Sqlite>(&error.kind);
  return failed ? failed->code() : -1;
}

TEST(BusyTimeout, StrictDecimalElseDefault) {
  // Surrounding spaces, a minus sign, a fraction and zero all give the default of 5000 ms, while a
  // leading plus is accepted. 18446744073709551616 is 2^64, one more than 64 bits can hold, so it
  // counts as malformed.
  const struct {
    std::optional<std::string> value;
    milliseconds expected;
  } cases[] = {
      {std::nullopt, milliseconds(5000)},
      {"0", milliseconds(5000)},
      {"abc", milliseconds(5000)},
      {" 250", milliseconds(5000)},
      {"250 ", milliseconds(5000)},
      {"-1", milliseconds(5000)},
      {"", milliseconds(5000)},
      {"2.5", milliseconds(5000)},
      {"18446744073709551616", milliseconds(5000)},
      {"250", milliseconds(250)},
      {"+250", milliseconds(250)},
      {"1", milliseconds(1)},
  };
  for (const auto& c : cases) {
    ScopedEnv timeout("MOX_REGISTRY_BUSY_TIMEOUT_MS", c.value);
    EXPECT_EQ(busy_timeout(), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(BusyTimeout, HugeValueStillConfiguresAConnection) {
  TempDir dir;
  // This is 2^64 - 1, which still parses. SQLite takes its busy timeout as an int, so opening must
  // cope with a value far above that range.
  ScopedEnv timeout("MOX_REGISTRY_BUSY_TIMEOUT_MS", "18446744073709551615");
  EXPECT_GT(busy_timeout(), milliseconds(INT32_MAX));
  auto conn = open_file(dir.path() / "a.db");
  ASSERT_TRUE(conn) << conn.error().to_string();
}

TEST(OpenFile, FreshAndReopenedFilesAreInWal) {
  TempDir dir;
  const auto path = dir.path() / "fresh.db";
  {
    auto conn = open_file(path);
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_EQ(query_text(*conn, "PRAGMA journal_mode"), "wal");
  }
  auto again = open_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(query_text(*again, "PRAGMA journal_mode"), "wal");
}

TEST(OpenFile, FileLockedThroughoutOpensAfterTheRetriesInItsOldMode) {
  TempDir dir;
  const auto path = dir.path() / "held.db";
  auto holder = raw_connection(path);
  exec(holder, "CREATE TABLE t (x INTEGER)");
  // An exclusive transaction in rollback-journal mode shuts out other readers and writers, so
  // open_file cannot switch the file to WAL while it lasts.
  exec(holder, "BEGIN EXCLUSIVE");
  exec(holder, "INSERT INTO t VALUES (1)");

  ScopedEnv timeout("MOX_REGISTRY_BUSY_TIMEOUT_MS", "1");
  const auto started = std::chrono::steady_clock::now();
  auto conn = open_file(path);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(conn) << conn.error().to_string();
  // 200 attempts with pauses of 5..14 ms: about two seconds, never the default timeout each.
  EXPECT_GE(took, milliseconds(1500));
  // Waiting the default 5000 ms in each of 200 attempts would take 1000 seconds, so this bound
  // shows that the 1 ms setting is used.
  EXPECT_LT(took, milliseconds(15000));

  // The lock has to go before the new connection can query the file.
  exec(holder, "ROLLBACK");
  EXPECT_EQ(query_text(*conn, "PRAGMA journal_mode"), "delete");
}

TEST(OpenFile, NotADatabaseFailsAtOnce) {
  TempDir dir;
  const auto path = dir.path() / "junk.db";
  write_file(path, std::string(4096, 'x'));
  const auto started = std::chrono::steady_clock::now();
  auto conn = open_file(path);
  ASSERT_FALSE(conn);
  // Running through the retries takes at least 1500 ms in the test above, so finishing sooner
  // means this error is not retried.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
  EXPECT_EQ(sqlite_code(conn.error()), SQLITE_NOTADB);
  EXPECT_EQ(conn.error().to_string(), "file is not a database");
}

TEST(OpenFile, MissingFolderIsASqliteOpenError) {
  TempDir dir;
  auto conn = open_file(dir.path() / "no" / "such" / "x.db");
  ASSERT_FALSE(conn);
  EXPECT_EQ(sqlite_code(conn.error()), SQLITE_CANTOPEN);
  EXPECT_EQ(conn.error().to_string(), "unable to open database file");
}

TEST(DbError, DisplayTexts) {
  const auto sqlite = [](int extended_code, std::optional<std::string> message = std::nullopt) {
    return DbError{DbError::Sqlite{extended_code, std::move(message)}};
  };
  EXPECT_EQ(sqlite(SQLITE_BUSY).to_string(), "database is locked");
  EXPECT_EQ(sqlite(SQLITE_BUSY_SNAPSHOT, "custom").to_string(), "custom");
  // The extended code is 517, that is 5 + 2 * 256; its low byte 5 is SQLITE_BUSY, which code()
  // must return.
  EXPECT_EQ(sqlite_code(sqlite(SQLITE_BUSY_SNAPSHOT)), SQLITE_BUSY);
  EXPECT_TRUE(sqlite(SQLITE_LOCKED_SHAREDCACHE).is_busy_or_locked());
  EXPECT_FALSE(sqlite(SQLITE_IOERR).is_busy_or_locked());
  EXPECT_EQ((DbError{DbError::Io{{platform::IoErrorKind::PermissionDenied, "denied"}}}).to_string(),
            "denied");
  EXPECT_EQ((DbError{DbError::Decode{5, "not an integer"}}).to_string(),
            "column 5: not an integer");
}

}  // namespace
}  // namespace mox::store::db
