/*
 * Queues messages in a SQLite file, spool.db, inside a given folder. Each public call that touches
 * messages opens its own connection, which also brings the tables up to date. Draining removes
 * expired rows and returns the waiting ones in id order, but does not mark them. The caller then
 * reports ids through mark_delivered or set_aside; a message with neither comes back on the next
 * drain.
 */
#include "mox/store/spool.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "mox/platform/fatal.hpp"
#include "mox/platform/folders.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/store/db.hpp"
#include "spool_steps.hpp"

namespace mox::store::spool {

namespace fs = std::filesystem;

namespace {

// AUTOINCREMENT keeps SQLite from reusing the ids of deleted rows, so an id held since a drain
// cannot come to mean a later message. `delivered` and `deferred` act as flags, and a row waits
// only while both are 0.
constexpr std::string_view kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0, "
    "failure TEXT)";

// Files made before these columns existed gain them; on newer files they fail
// as duplicates, which is expected.
constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN failure TEXT",
};

constexpr std::string_view kCreateWanSeen =
    "CREATE TABLE IF NOT EXISTS wan_seen (op_id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)";

// id, from_id, body, created_at. A row that does not decode is an error that
// names it, so that it can be set aside instead of silently never moving.
[[nodiscard]] DbResult<SpoolMessage> decode_row(const sqlite::Statement& stmt) {
  auto row = stmt.row<std::int64_t, std::string, std::string, std::int64_t>();
  if (!row) {
    DbError error = std::move(row.error());
    // The failed decode yields no values at all, so the id is read again on its own to tell the
    // caller which row to set aside.
    if (auto* decode = std::get_if<DbError::Decode>(&error.kind))
      if (auto id = stmt.integer(0)) decode->row = *id;
    return std::unexpected(std::move(error));
  }
  auto& [id, from_id, body, created_at] = *row;
  return SpoolMessage{id, std::move(from_id), std::move(body), created_at};
}

// Text columns are read back only when they are UTF-8, so nothing else is written.
[[nodiscard]] DbResult<> refuse_non_utf8(std::string_view what, std::string_view text) {
  if (platform::text::is_valid_utf8(text)) return {};
  return std::unexpected(DbError{DbError::Io{
      {platform::IoErrorKind::InvalidInput, fmt::format("{} is not valid UTF-8", what)}}});
}

}  // namespace

DbResult<sqlite::Connection> open(const fs::path& folder) {
  std::error_code ec;
  // Only a folder created here is made private; one that already exists keeps its permissions.
  if (!fs::exists(folder, ec)) {
    if (auto made = platform::folders::create_private(folder); !made)
      return std::unexpected(DbError{DbError::Io{made.error()}});
  }
  auto conn = db::open_file(folder / "spool.db");
  if (!conn) return conn;
  // Must come before the migrations, which alter this table. On a new file it already has the
  // three columns, so each ALTER then fails as a duplicate.
  if (auto created = conn->execute(kCreateMessages); !created)
    return std::unexpected(created.error());
  // A column already there fails its ALTER; one truly missing fails the first query naming it.
  for (const auto migration : kMigrations) (void)conn->execute(migration);
  if (auto created = conn->execute(kCreateWanSeen); !created)
    return std::unexpected(created.error());
  return conn;
}

DbResult<> enqueue(const fs::path& folder, std::string_view from_id, std::string_view body) {
  // Both texts are checked before the spool is opened, so refused input creates no folder or file.
  if (auto refused = refuse_non_utf8("sender id", from_id); !refused) return refused;
  if (auto refused = refuse_non_utf8("body", body); !refused) return refused;
  auto conn = open(folder);
  if (!conn) return std::unexpected(conn.error());
  // Zero means the message does not expire, because purge_expired deletes only rows with a
  // positive lifetime.
  const std::int64_t ttl_seconds = 0;
  auto inserted = conn->execute(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
      "?4, 0)",
      {from_id, body, now_secs(), ttl_seconds});
  if (!inserted) return inserted;
  // Comes after the insert has succeeded, so whoever notices the marker can already find the row.
  touch_marker(folder);
  return {};
}

DbResult<std::vector<SpoolMessage>> drain(const fs::path& folder) {
  return drain_at(folder, now_secs());
}

DbResult<std::vector<SpoolMessage>> drain_at(const fs::path& folder, std::int64_t now) {
  auto conn = open(folder);
  if (!conn) return std::unexpected(conn.error());
  // Purging first keeps expired messages out of the result below.
  if (auto purged = purge_expired(*conn, now); !purged) return std::unexpected(purged.error());
  auto stmt = conn->query(
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
      "ORDER BY id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<SpoolMessage> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto row = decode_row(*stmt);
    // One row that does not decode fails the whole drain, and the rows gathered so far are
    // dropped. They are still unmarked in the table, so the caller can set the named row aside and
    // drain again.
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// Takes the row out of later drains but keeps it in the table with its reason. An id that matches
// no row changes nothing and still succeeds.
DbResult<> set_aside(const fs::path& folder, std::int64_t id, std::string_view failure) {
  auto conn = open(folder);
  if (!conn) return std::unexpected(conn.error());
  return conn->execute("UPDATE messages SET deferred = 1, failure = ?2 WHERE id = ?1",
                       {id, failure});
}

DbResult<> mark_delivered(const fs::path& folder, std::span<const std::int64_t> ids) {
  // With nothing to mark, the spool is not even opened.
  if (ids.empty()) return {};
  auto conn = open(folder);
  if (!conn) return std::unexpected(conn.error());
  // The ids share one transaction, so the batch needs a single commit instead of one per row.
  return sqlite::immediate_transaction(*conn, [&]() -> DbResult<> {
    for (const std::int64_t id : ids) {
      if (auto updated = conn->execute("UPDATE messages SET delivered = 1 WHERE id = ?1", {id});
          !updated) {
        return updated;
      }
    }
    return {};
  });
}

DbResult<> purge_expired(sqlite::Connection& conn, std::int64_t now) {
  // With created_at 100 and ttl_seconds 10, the row is kept at 110 and deleted at 111. Delivered
  // rows are treated the same, so those with a lifetime of 0 stay in the table.
  return conn.execute(
      "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1", {now});
}

void touch_marker(const fs::path& folder) {
  const fs::path marker = folder / ".has-messages";
  platform::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

std::int64_t now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative time is not let through, because these seconds are stored as created_at and
  // compared when rows expire.
  if (since_epoch.count() < 0) platform::fatal("system clock before UNIX epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace mox::store::spool
