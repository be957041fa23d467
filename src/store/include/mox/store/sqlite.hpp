#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "mox/store/db_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of SQLite connections and prepared statements. Values reach SQL
// only through bound parameters; statement texts are constants of the stores.
namespace mox::store::sqlite {

// The owners of SQLite's handles; each closes or finalizes its handle.
struct CloseDb {
  void operator()(sqlite3* db) const;
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const;
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// One bound parameter: an integer or a text.
using Value = std::variant<std::int64_t, std::string_view>;

// A prepared statement. It must not outlive the connection that made it.
class Statement {
 public:
  // Binds the values in order as ?1, ?2, ...
  [[nodiscard]] DbResult<> bind_all(std::span<const Value> values);
  // True while a row is available, false once the statement is done.
  [[nodiscard]] DbResult<bool> step();

  // Columns of the current row, decoded only from their own storage class.
  [[nodiscard]] DbResult<std::int64_t> integer(int column) const;
  [[nodiscard]] DbResult<std::string> text(int column) const;

  // The current row's first columns in order, each decoded as its type:
  // std::int64_t, std::uint32_t (an integer in range) or std::string (UTF-8
  // text). The first column that does not decode is the error.
  template <class... Columns>
  [[nodiscard]] DbResult<std::tuple<Columns...>> row() const {
    std::tuple<Columns...> values;
    DbResult<> decoded;
    int column = 0;
    std::apply(
        [&](auto&... value) { ((decoded = decoded ? read(column++, value) : decoded), ...); },
        values);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return values;
  }

 private:
  friend class Connection;
  Statement(sqlite3* db, StmtHandle stmt) : db_(db), stmt_(std::move(stmt)) {}
  DbError last_error(int rc) const;
  [[nodiscard]] DbResult<> read(int column, std::int64_t& value) const;
  [[nodiscard]] DbResult<> read(int column, std::uint32_t& value) const;
  [[nodiscard]] DbResult<> read(int column, std::string& value) const;

  // The connection's, which outlives the statement.
  sqlite3* db_ = nullptr;
  StmtHandle stmt_;
};

// One connection, closed when dropped (SQLite then discards an open transaction).
class Connection {
 public:
  [[nodiscard]] static DbResult<Connection> open(const std::filesystem::path& path, int flags);

  [[nodiscard]] DbResult<Statement> prepare(std::string_view sql);
  // Prepares and binds one statement, ready to step through its rows.
  [[nodiscard]] DbResult<Statement> query(std::string_view sql, std::span<const Value> values = {});
  // Prepares, binds and runs one statement to its end, reading past any rows.
  [[nodiscard]] DbResult<> execute(std::string_view sql, std::initializer_list<Value> values = {});
  [[nodiscard]] DbResult<> set_busy_timeout(std::chrono::milliseconds timeout);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // A transaction is open (the connection is out of autocommit mode).
  bool in_transaction() const;

 private:
  explicit Connection(DbHandle db) : db_(std::move(db)) {}
  DbError last_error(int rc) const;

  DbHandle db_;
};

// Every row that `decode` (a row to DbResult<T>) reads, in order; rows that
// do not decode are left out. A failure while stepping (a read error, a
// damaged file) is the error: it is no end of the rows.
template <class T, class Decode>
[[nodiscard]] DbResult<std::vector<T>> decoded_rows(Statement& stmt, Decode&& decode) {
  std::vector<T> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    if (auto row = decode(stmt)) rows.push_back(std::move(*row));
  }
}

// Runs `body` between BEGIN IMMEDIATE and COMMIT. A failing body is rolled back
// and its error returned, unless the ROLLBACK itself fails. A failing COMMIT is
// returned, and the transaction it left open is rolled back, so that later
// statements on the connection do not land in a transaction nobody commits.
// A transaction that SQLite already ended on its own is not rolled back again.
template <class Body>
[[nodiscard]] auto immediate_transaction(Connection& conn, Body&& body) -> decltype(body()) {
  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  auto result = body();
  if (result) {
    if (auto committed = conn.execute("COMMIT"); !committed) {
      // The COMMIT's error is the one returned; a ROLLBACK that fails too adds nothing to it.
      if (conn.in_transaction()) (void)conn.execute("ROLLBACK");
      return std::unexpected(committed.error());
    }
    return result;
  }
  if (conn.in_transaction()) {
    if (auto rolled_back = conn.execute("ROLLBACK"); !rolled_back)
      return std::unexpected(rolled_back.error());
  }
  return result;
}

}  // namespace mox::store::sqlite
