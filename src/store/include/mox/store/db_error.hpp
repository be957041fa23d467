#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "mox/platform/io_error.hpp"

namespace mox::store {

// The one error of the notification, spool and agent-registry databases.
struct DbError {
  // SQLite refused or failed a call.
  struct Sqlite {
    int extended_code = 0;
    std::optional<std::string> message;
    int code() const { return extended_code & 0xff; }  // the primary result code
  };
  // A foreign failure, such as creating the store's folder.
  struct Io {
    platform::IoError error;
  };
  // A column that does not hold the wanted type.
  struct Decode {
    int column = -1;
    std::string detail;                 // what was wrong with the column
    std::optional<std::int64_t> row{};  // the id of the row, when known
  };
  // A query that must yield a row yielded none.
  struct NoRow {};
  using Kind = std::variant<Sqlite, Io, Decode, NoRow>;
  Kind kind;

  bool is_busy_or_locked() const;

  // SQLite's message (or the description of the result code) for a SQLite
  // failure, the wrapped error's text otherwise.
  std::string to_string() const;
};

template <class T = void>
using DbResult = std::expected<T, DbError>;

}  // namespace mox::store
