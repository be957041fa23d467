#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mox/platform/io_error.hpp"

namespace mox::store {

enum class DbErrorKind {
  Sqlite,  // SQLite refused or failed a call
  Io,      // a foreign failure, such as creating the store's folder
  Decode,  // a column that does not hold the wanted type
  NoRow,   // a query that must yield a row yielded none
};

// The one error of the notification, spool and agent-registry databases.
struct DbError {
  DbErrorKind kind = DbErrorKind::Sqlite;
  int code = 0;           // primary SQLite result code (Sqlite)
  int extended_code = 0;  // extended SQLite result code (Sqlite)
  std::optional<std::string> sqlite_message;
  platform::IoError io;             // Io
  int column = -1;                  // Decode
  std::string detail;               // Decode: what was wrong with the column
  std::optional<std::int64_t> row;  // Decode: the id of the row, when known

  static DbError sqlite(int extended_code, std::optional<std::string> message);
  static DbError from_io(platform::IoError error);
  static DbError decode(int column, std::string detail);
  static DbError no_row();

  bool is_busy_or_locked() const;

  // SQLite's message (or the description of the result code) for a SQLite
  // failure, the wrapped error's text otherwise.
  std::string to_string() const;
};

template <class T = void>
using DbResult = std::expected<T, DbError>;

}  // namespace mox::store
