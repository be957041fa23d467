/*
 * Wraps the SQLite C interface so that failures come back as values and handles are released by
 * their owners. A connection prepares a statement, values are bound to it, and each step moves to
 * the next row or reports the end. Columns may be read only after a step has returned true. Reads
 * check the stored type instead of letting SQLite convert, so unexpected data becomes a Decode
 * error that names the column.
 */
#include "mox/store/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <limits>
#include <utility>

#include "mox/platform/utf8.hpp"

namespace mox::store::sqlite {

namespace {

DbError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return DbError{DbError::Sqlite{rc, std::nullopt}};
  // The low byte of an extended code is its primary code: 2067, a broken unique constraint, masks
  // to 19, SQLITE_CONSTRAINT. Comparing low bytes therefore works whether `rc` is primary or
  // extended.
  const int extended = sqlite3_extended_errcode(db);
  // The connection's last error belongs to this call only when the codes agree.
  if ((extended & 0xff) != (rc & 0xff)) return DbError{DbError::Sqlite{rc, std::nullopt}};
  return DbError{DbError::Sqlite{extended, std::string(sqlite3_errmsg(db))}};
}

}  // namespace

// With sqlite3_close_v2 a connection that still has statements is freed only once the last of them
// is finalized, so a Statement may outlive its Connection.
void CloseDb::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void FinalizeStmt::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

DbError Statement::last_error(int rc) const { return error_of(db_, rc); }

DbResult<> Statement::bind_all(std::span<const Value> values) {
  // SQLite numbers parameters from 1, so the first value goes to ?1.
  int index = 1;
  for (const Value& value : values) {
    int rc = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt_.get(), index, *number);
    } else {
      // SQLITE_TRANSIENT makes SQLite copy the text during the bind, so the viewed string need not
      // live until the statement is stepped.
      const auto text = std::get<std::string_view>(value);
      // A null pointer would bind SQL NULL; an empty view is still the empty text.
      rc = sqlite3_bind_text64(stmt_.get(), index, text.data() == nullptr ? "" : text.data(),
                               text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    ++index;
  }
  return {};
}

// True means a row is ready to read and false means the statement has finished. Any other code, a
// busy database included, is an error.
DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

DbResult<std::int64_t> Statement::integer(int column) const {
  // Without this check SQLite would convert quietly: the text 'abc' would read as 0, and so would
  // NULL.
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) {
    return std::unexpected(DbError{DbError::Decode{column, "not an integer"}});
  }
  return sqlite3_column_int64(stmt_.get(), column);
}

DbResult<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) {
    return std::unexpected(DbError{DbError::Decode{column, "not text"}});
  }
  // The bytes belong to the statement and may vanish at the next step, so they are copied. The
  // length is asked for after the text, and using it keeps any NUL inside the value.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  std::string value(bytes == nullptr ? "" : bytes,
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
  // SQLite stores text without checking its encoding, so a TEXT column can still hold bytes that
  // are not UTF-8.
  if (!platform::text::is_valid_utf8(value))
    return std::unexpected(DbError{DbError::Decode{column, "text is not valid UTF-8"}});
  return value;
}

DbResult<> Statement::read(int column, std::int64_t& value) const {
  auto integer_value = integer(column);
  if (!integer_value) return std::unexpected(std::move(integer_value.error()));
  value = *integer_value;
  return {};
}

DbResult<> Statement::read(int column, std::uint32_t& value) const {
  auto integer_value = integer(column);
  if (!integer_value) return std::unexpected(std::move(integer_value.error()));
  // Checked before the cast, which would wrap: -1 would turn into 4294967295.
  if (*integer_value < 0 || *integer_value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(DbError{DbError::Decode{column, "integer out of range"}});
  value = static_cast<std::uint32_t>(*integer_value);
  return {};
}

DbResult<> Statement::read(int column, std::string& value) const {
  auto text_value = text(column);
  if (!text_value) return std::unexpected(std::move(text_value.error()));
  value = std::move(*text_value);
  return {};
}

DbResult<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &opened, flags, nullptr);
  // Even a failed open may leave a handle, which holds the error.
  DbHandle db(opened);
  // The error is built while `db` still owns the handle, since its message is read from there.
  if (rc != SQLITE_OK) return std::unexpected(error_of(db.get(), rc));
  // From here on calls return extended codes, which is why error_of compares only the low byte.
  sqlite3_extended_result_codes(db.get(), 1);
  return Connection(std::move(db));
}

DbError Connection::last_error(int rc) const { return error_of(db_.get(), rc); }

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* prepared = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &prepared, nullptr);
  StmtHandle stmt(prepared);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return Statement(db_.get(), std::move(stmt));
}

DbResult<Statement> Connection::query(std::string_view sql, std::span<const Value> values) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (auto bound = stmt->bind_all(values); !bound) return std::unexpected(bound.error());
  return stmt;
}

DbResult<> Connection::execute(std::string_view sql, std::initializer_list<Value> values) {
  auto stmt = query(sql, std::span(values.begin(), values.size()));
  if (!stmt) return std::unexpected(stmt.error());
  // Steps to the end and discards any rows, so the statement has run completely before success is
  // reported.
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

DbResult<> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite takes an int, so longer waits are capped at INT_MAX milliseconds. Zero or less turns
  // waiting off.
  const auto ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
  const int rc = sqlite3_busy_timeout(db_.get(), ms);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

// SQLite leaves autocommit mode while an explicit transaction is open, so 0 means one is in
// progress.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

}  // namespace mox::store::sqlite
