#include "mox/store/db_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace mox::store {

DbError DbError::sqlite(int extended_code, std::optional<std::string> message) {
  DbError e;
  e.kind = DbErrorKind::Sqlite;
  e.code = extended_code & 0xff;
  e.extended_code = extended_code;
  e.sqlite_message = std::move(message);
  return e;
}

DbError DbError::from_io(platform::IoError error) {
  DbError e;
  e.kind = DbErrorKind::Io;
  e.io = std::move(error);
  return e;
}

DbError DbError::decode(int column, std::string detail) {
  DbError e;
  e.kind = DbErrorKind::Decode;
  e.column = column;
  e.detail = std::move(detail);
  return e;
}

DbError DbError::no_row() {
  DbError e;
  e.kind = DbErrorKind::NoRow;
  return e;
}

bool DbError::is_busy_or_locked() const {
  return kind == DbErrorKind::Sqlite && (code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

std::string DbError::to_string() const {
  switch (kind) {
    case DbErrorKind::Sqlite:
      return sqlite_message ? *sqlite_message : std::string(sqlite3_errstr(extended_code));
    case DbErrorKind::Io:
      return io.to_string();
    case DbErrorKind::Decode:
      if (row) return fmt::format("row {}: column {}: {}", *row, column, detail);
      return fmt::format("column {}: {}", column, detail);
    case DbErrorKind::NoRow:
      return "query returned no rows";
  }
  return {};
}

}  // namespace mox::store
