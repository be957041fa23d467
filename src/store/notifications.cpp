/*
 * Stores notifications in an SQLite table, one row each, with the viewers who have seen it kept as
 * a JSON array in a text column. Opening prepares the folder, the connection and the table in that
 * order; the queries then share one column list and one row decoder. Database errors are handed
 * back to the caller, while a notification that does not exist is an ordinary result.
 */
#include "mox/store/notifications.hpp"

#include <string>

#include "mox/platform/utf8.hpp"
#include "mox/record/json.hpp"
#include "mox/store/db.hpp"
#include "record_file.hpp"

namespace mox::store::notifications {

namespace {

// Run at each open. A table already there is left as it is, so a column added here does not reach
// existing databases.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS notifs ("
    "notif_id TEXT PRIMARY KEY, "
    "subnet TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_ms INTEGER NOT NULL, "
    "dismissed INTEGER NOT NULL DEFAULT 0, "
    "seen TEXT NOT NULL DEFAULT '[]', "
    "last_surfaced_ms INTEGER NOT NULL DEFAULT 0)";

// decode_row reads these by position: a change in the order or number of columns must be made in
// both places.
constexpr std::string_view kColumns =
    "notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms";

// The clause becomes part of the SQL as it stands, so it must be fixed text, with values passed as
// ?1, ?2 parameters.
std::string select_where(std::string_view clause) {
  return std::string("SELECT ").append(kColumns).append(" FROM notifs WHERE ").append(clause);
}

// The columns of kColumns, in their order.
[[nodiscard]] DbResult<NotifRecord> decode_row(const sqlite::Statement& stmt) {
  auto row = stmt.row<std::string, std::string, std::string, std::string, std::string, std::int64_t,
                      std::int64_t, std::string, std::int64_t>();
  if (!row) return std::unexpected(std::move(row.error()));
  auto& [notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms] =
      *row;
  return NotifRecord{std::move(notif_id), std::move(subnet), std::move(kind),
                     std::move(from_id),  std::move(body),   created_ms,
                     dismissed != 0,      parse_seen(seen),  last_surfaced_ms};
}

}  // namespace

// All or nothing: ["a","b"] gives two viewers, but ["a",3] gives an empty set, as does text that
// is no JSON array. A bad column therefore does not make decode_row fail.
std::set<std::string> parse_seen(std::string_view text) {
  const auto value = record::json::parse(text);
  if (!value || !value->is_array()) return {};
  std::set<std::string> seen;
  for (const auto& member : *value) {
    if (!member.is_string()) return {};
    seen.insert(member.get<std::string>());
  }
  return seen;
}

// The set is sorted, so equal sets give the same text: b and a are written as ["a","b"], and no
// viewers as [].
std::string serialize_seen(const std::set<std::string>& seen) {
  return record::json::dump_compact(record::json::Value(seen));
}

DbResult<NotifStore> NotifStore::open(const Home& home) {
  return open_at(home.notifications_db_path());
}

DbResult<NotifStore> NotifStore::open_at(const std::filesystem::path& path) {
  // The store lives in the identity folder, which is owner-only whoever creates it first.
  if (auto made = record_file::make_private_parent(path); !made)
    return std::unexpected(DbError{DbError::Io{made.error()}});
  auto conn = db::open_file(path);
  if (!conn) return std::unexpected(conn.error());
  if (auto created = conn->execute(kCreateTable); !created) return std::unexpected(created.error());
  return NotifStore(std::move(*conn));
}

DbResult<std::vector<NotifRecord>> NotifStore::query_where(std::string_view clause,
                                                           std::span<const sqlite::Value> params) {
  auto stmt = conn_.query(select_where(clause), params);
  if (!stmt) return std::unexpected(stmt.error());
  return sqlite::decoded_rows<NotifRecord>(*stmt, decode_row);
}

// Oldest first; the id settles the order of rows created in the same millisecond, so it stays the
// same between calls.
DbResult<std::vector<NotifRecord>> NotifStore::list_active(std::string_view subnet) {
  const sqlite::Value params[] = {subnet};
  return query_where("subnet = ?1 AND dismissed = 0 ORDER BY created_ms ASC, notif_id ASC", params);
}

// An error means the query or the decoding failed; an empty optional means there is no such id.
// The id is the primary key, so one step is enough.
DbResult<std::optional<NotifRecord>> NotifStore::get(std::string_view notif_id) {
  const sqlite::Value params[] = {notif_id};
  auto stmt = conn_.query(select_where("notif_id = ?1"), params);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<NotifRecord>();
  auto record = decode_row(*stmt);
  if (!record) return std::unexpected(record.error());
  return std::optional<NotifRecord>(std::move(*record));
}

// The time only moves forward: with 500 stored, 600 is written and gives true, while 500 or 400
// changes nothing and gives false. An unknown id gives false too.
DbResult<bool> NotifStore::mark_surfaced(std::string_view notif_id, std::int64_t now_ms) {
  auto updated = conn_.execute(
      "UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2",
      {notif_id, now_ms});
  if (!updated) return std::unexpected(updated.error());
  // Counts the rows of the latest statement, so no other may run on this connection between the
  // update and this line.
  return conn_.changes() > 0;
}

DbResult<bool> NotifStore::mark_seen(std::string_view notif_id, std::string_view viewer) {
  // Ids are text columns; a viewer that is not UTF-8 could never be stored as JSON.
  if (!platform::text::is_valid_utf8(viewer)) {
    return std::unexpected(DbError{DbError::Io{
        platform::IoError{platform::IoErrorKind::InvalidInput, "viewer id is not valid UTF-8"}}});
  }
  // The set is read, extended and written back whole. An immediate transaction takes the write
  // lock before the read, so two viewers marking at once cannot both start from the same set and
  // lose one of them.
  return sqlite::immediate_transaction(conn_, [&]() -> DbResult<bool> {
    auto record = get(notif_id);
    if (!record) return std::unexpected(record.error());
    if (!*record) return false;
    auto& seen = (*record)->seen;
    // A viewer already in the set needs no write; false here means nothing changed, as it does for
    // an unknown id.
    if (!seen.insert(std::string(viewer)).second) return false;
    const std::string json = serialize_seen(seen);
    auto updated =
        conn_.execute("UPDATE notifs SET seen = ?2 WHERE notif_id = ?1", {notif_id, json});
    if (!updated) return std::unexpected(updated.error());
    return true;
  });
}

}  // namespace mox::store::notifications
