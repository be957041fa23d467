/*
 * Checks a message spool kept as an SQLite database `spool.db` in a folder, beside an empty marker
 * file `.has-messages`. Messages go in through enqueue and come out through drain, which keeps
 * returning them until mark_delivered or set_aside flags their rows or their time to live runs
 * out. Each call is given the folder path rather than an open handle, and every test has a
 * temporary directory of its own. Several tests open a raw connection beside the API, to plant
 * rows that enqueue would not write or to look at columns that drain does not return.
 */
#include "mox/store/spool.hpp"

#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "spool_steps.hpp"

namespace mox::store::spool {
namespace {

using namespace db_test_support;

// Reduces messages to their ids, so that one comparison checks both which rows came back and in
// what order.
std::vector<std::int64_t> ids_of(const std::vector<SpoolMessage>& messages) {
  std::vector<std::int64_t> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

TEST(Spool, EnqueueCreatesTheFolderAndDrainKeepsEnqueueOrder) {
  TempDir dir;
  const auto folder = dir.path() / "owlery" / "agent";
  // The two clock readings bracket all three enqueues. The bounds are inclusive because an enqueue
  // may fall in the same second as either reading.
  const auto before = now_secs();
  ASSERT_TRUE(enqueue(folder, "alice", "first"));
  ASSERT_TRUE(enqueue(folder, "", "second"));
  ASSERT_TRUE(enqueue(folder, "bob", "third"));
  const auto after = now_secs();
  EXPECT_TRUE(fs::exists(folder / "spool.db"));
  EXPECT_TRUE(fs::exists(folder / ".has-messages"));

  auto drained = drain(folder);
  ASSERT_TRUE(drained) << drained.error().to_string();
  ASSERT_EQ(drained->size(), 3u);
  EXPECT_EQ((*drained)[0].from_id, "alice");
  EXPECT_EQ((*drained)[1].from_id, "");
  EXPECT_EQ((*drained)[2].body, "third");
  EXPECT_LT((*drained)[0].id, (*drained)[1].id);
  EXPECT_LT((*drained)[1].id, (*drained)[2].id);
  for (const auto& m : *drained) {
    EXPECT_GE(m.created_at, before);
    EXPECT_LE(m.created_at, after);
  }
  // Draining does not consume.
  EXPECT_EQ(drain(folder).value(), *drained);
}

TEST(Spool, EnqueueEmptiesAnExistingMarker) {
  TempDir dir;
  // The marker starts with content, so a size of 0 shows that enqueue truncates it and does not
  // merely make sure it exists.
  write_file(dir.path() / ".has-messages", "left over");
  ASSERT_TRUE(enqueue(dir.path(), "a", "b"));
  EXPECT_EQ(fs::file_size(dir.path() / ".has-messages"), 0u);
}

TEST(Spool, DrainOfAFreshFolderCreatesAnEmptySpool) {
  TempDir dir;
  const auto folder = dir.path() / "new";
  // Reading is enough to create the folder and the database, but the marker appears only once
  // something has been enqueued.
  EXPECT_EQ(drain(folder).value(), std::vector<SpoolMessage>{});
  EXPECT_TRUE(fs::exists(folder / "spool.db"));
  EXPECT_FALSE(fs::exists(folder / ".has-messages"));
}

TEST(Spool, MarkDeliveredHidesOnlyTheGivenIds) {
  TempDir dir;
  for (const char* body : {"1", "2", "3"}) ASSERT_TRUE(enqueue(dir.path(), "a", body));
  const auto ids = ids_of(drain(dir.path()).value());

  const std::int64_t first[] = {ids[0]};
  ASSERT_TRUE(mark_delivered(dir.path(), first));
  EXPECT_EQ(ids_of(drain(dir.path()).value()), (std::vector<std::int64_t>{ids[1], ids[2]}));

  // An id beyond the highest one matches no row. That is still a success, and the two pending
  // messages stay pending.
  const std::int64_t unknown[] = {ids[2] + 100};
  ASSERT_TRUE(mark_delivered(dir.path(), unknown));
  EXPECT_EQ(drain(dir.path())->size(), 2u);

  // Given in descending order, to show that the ids need not follow the order of the rows.
  const std::int64_t rest[] = {ids[2], ids[1]};
  ASSERT_TRUE(mark_delivered(dir.path(), rest));
  EXPECT_TRUE(drain(dir.path())->empty());
  // Delivered rows stay in the table.
  auto conn = raw_connection(dir.path() / "spool.db");
  EXPECT_EQ(query_text(conn, "SELECT count(*) FROM messages WHERE delivered = 1"), "3");
}

TEST(Spool, AFailingUpdateMarksNoneOfTheIds) {
  TempDir dir;
  for (const char* body : {"1", "2", "3"})
    ASSERT_TRUE(enqueue(dir.path(), std::string_view(), body));
  const auto ids = ids_of(drain(dir.path()).value());
  {
    auto conn = raw_connection(dir.path() / "spool.db");
    // The trigger below names id 3 literally, so the test relies on a fresh database numbering its
    // rows 1, 2, 3.
    ASSERT_EQ(ids[2], 3);
    // The trigger is stored in the database, so it also acts on the connection that mark_delivered
    // uses. It refuses only the last id: were 1 and 2 already marked by then, that change has to
    // be rolled back for drain to return all three again.
    exec(conn,
         "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = 3 BEGIN SELECT "
         "RAISE(ABORT, 'refused'); END");
  }
  const std::int64_t all[] = {ids[0], ids[1], ids[2]};
  auto marked = mark_delivered(dir.path(), all);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().to_string(), "refused");
  EXPECT_EQ(ids_of(drain(dir.path()).value()), ids);
  // The sender was enqueued as a default string_view, whose data pointer is null; it must read
  // back as empty text.
  EXPECT_EQ(drain(dir.path())->front().from_id, "");
}

TEST(Spool, MarkDeliveredOfNoIdsTouchesNothing) {
  TempDir dir;
  const auto folder = dir.path() / "absent";
  // With no ids the call succeeds before it creates anything, unlike drain, which would make the
  // folder.
  ASSERT_TRUE(mark_delivered(folder, {}));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Spool, ExpiryKeepsTheLastSecondAndDeletesTheNext) {
  TempDir dir;
  // This drain is only here to create the table that the raw INSERT below needs.
  ASSERT_TRUE(drain(dir.path()));
  auto conn = raw_connection(dir.path() / "spool.db");
  // Both ttl rows expire after 1000 + 60 = 1060: that second still keeps them, 1061 deletes them.
  // The delivered one counts in rows_left but never among the undelivered, so the count falls from
  // 3 to 1. A ttl of 0 means no expiry, however late the clock.
  exec(conn,
       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
       "('a', 'ttl', 1000, 60, 0), ('a', 'ttl-delivered', 1000, 60, 1), ('a', 'forever', 0, 0, 0)");

  const struct {
    std::int64_t now;
    std::vector<std::string> undelivered;
    std::string rows_left;
  } steps[] = {
      {1059, {"ttl", "forever"}, "3"},
      {1060, {"ttl", "forever"}, "3"},
      {1061, {"forever"}, "1"},
      {INT64_MAX / 2, {"forever"}, "1"},
  };
  // The steps share one database and a deleted row does not come back, so the times must ascend.
  for (const auto& step : steps) {
    // drain_at takes the current time as an argument, which lets the test hit the exact second
    // without waiting.
    auto drained = drain_at(dir.path(), step.now);
    ASSERT_TRUE(drained) << drained.error().to_string();
    std::vector<std::string> bodies;
    for (const auto& m : *drained) bodies.push_back(m.body);
    EXPECT_EQ(bodies, step.undelivered) << step.now;
    EXPECT_EQ(query_text(conn, "SELECT count(*) FROM messages"), step.rows_left) << step.now;
  }
}

TEST(Spool, TextThatIsNotUtf8IsRefusedAtEnqueue) {
  TempDir dir;
  const struct {
    std::string_view from_id, body, error;
  } refused[] = {
      {"a", "x\xffy", "body is not valid UTF-8"},
      {"\xc3", "fine", "sender id is not valid UTF-8"},
  };
  // 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte character whose second byte is absent.
  // Each field has its own error text.
  for (const auto& row : refused) {
    auto queued = enqueue(dir.path(), row.from_id, row.body);
    ASSERT_FALSE(queued) << row.error;
    EXPECT_EQ(queued.error().to_string(), row.error);
  }
  // The same 0xc3 followed by 0xa9 is a whole character and is accepted. A size of 1 also shows
  // that the refused calls left no row behind.
  ASSERT_TRUE(enqueue(dir.path(), "a", "caf\xc3\xa9"));
  EXPECT_EQ(drain(dir.path())->size(), 1u);
}

TEST(Spool, ARowThatDoesNotDecodeIsReportedUntilSetAside) {
  TempDir dir;
  ASSERT_TRUE(enqueue(dir.path(), "a", "good"));
  auto conn = raw_connection(dir.path() / "spool.db");
  // SQLite lets a column hold a value of another type: the blob stays a blob in body, and 'noon'
  // stays text in created_at because it does not convert to an integer. These become rows 2 and 3,
  // between two good ones.
  exec(conn, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', x'00ff', 1)");
  exec(conn, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'late', 'noon')");
  exec(conn, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'also good', 2)");

  // One bad row fails the whole drain, although rows 1 and 4 would decode.
  auto drained = drain(dir.path());
  ASSERT_FALSE(drained);
  // The row is the message id, not its position: once 2 is set aside, the next error says row 3,
  // though that row is then second in line. Columns count from 0 as id, from_id, body, created_at.
  EXPECT_EQ(std::get<DbError::Decode>(drained.error().kind).row, 2);
  EXPECT_EQ(drained.error().to_string(), "row 2: column 2: not text");
  ASSERT_TRUE(set_aside(dir.path(), 2, "unreadable"));
  drained = drain(dir.path());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().to_string(), "row 3: column 3: not an integer");
  ASSERT_TRUE(set_aside(dir.path(), 3, "unreadable too"));

  const auto rest = drain(dir.path());
  ASSERT_TRUE(rest) << rest.error().to_string();
  std::vector<std::string> bodies;
  for (const auto& m : *rest) bodies.push_back(m.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"good", "also good"}));
  // Set aside, not delivered, and why is kept.
  EXPECT_EQ(query_text(conn,
                       "SELECT group_concat(failure, '|') FROM messages WHERE delivered = 0 "
                       "AND deferred = 1"),
            "unreadable|unreadable too");
}

TEST(Spool, ALegacyTableGainsTheMissingColumns) {
  TempDir dir;
  {
    // A table without delivered, deferred and failure, holding two rows, made before the spool
    // first opens the file.
    auto conn = raw_connection(dir.path() / "spool.db");
    exec(
        conn,
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
    exec(conn,
         "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'kept', 5), ('old', "
         "'too', 6)");
  }
  auto drained = drain(dir.path());
  ASSERT_TRUE(drained) << drained.error().to_string();
  ASSERT_EQ(drained->size(), 2u);
  EXPECT_EQ((*drained)[0], (SpoolMessage{1, "old", "kept", 5}));

  auto conn = raw_connection(dir.path() / "spool.db");
  // Added columns go after the existing ones, so this list also shows that the table was extended
  // in place.
  EXPECT_EQ(query_text(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('messages')"),
            "id,from_id,body,created_at,ttl_seconds,delivered,deferred,failure");
  // The old rows must read as neither delivered nor deferred, or drain would pass over them.
  EXPECT_EQ(query_text(conn, "SELECT count(*) FROM messages WHERE delivered = 0 AND deferred = 0"),
            "2");
  EXPECT_EQ(query_text(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'wan_seen'"), "1");
  // A second open finds both columns present and still works.
  ASSERT_TRUE(enqueue(dir.path(), "new", "row"));
  EXPECT_EQ(drain(dir.path())->size(), 3u);
}

TEST(Spool, AFolderThatIsAFileFailsEveryCall) {
  TempDir dir;
  const auto folder = dir.path() / "file";
  write_file(folder, "x");
  EXPECT_FALSE(enqueue(folder, "a", "b"));
  EXPECT_FALSE(drain(folder));
  // The list must not be empty here, since a call without ids succeeds without looking at the
  // folder.
  const std::int64_t one[] = {1};
  EXPECT_FALSE(mark_delivered(folder, one));
}

}  // namespace
}  // namespace mox::store::spool
