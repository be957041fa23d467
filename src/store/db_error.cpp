/*
 * Describes a DbError by the alternative its variant holds. Each alternative has its own text_of
 * overload, and to_string does not compile if one lacks it.
 */
#include "mox/store/db_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace mox::store {

namespace {

std::string text_of(const DbError::Sqlite& e) {
  return e.message ? *e.message : std::string(sqlite3_errstr(e.extended_code));
}
std::string text_of(const DbError::Io& e) { return e.error.to_string(); }
std::string text_of(const DbError::Decode& e) {
  if (e.row) return fmt::format("row {}: column {}: {}", *e.row, e.column, e.detail);
  return fmt::format("column {}: {}", e.column, e.detail);
}
std::string text_of(const DbError::NoRow&) { return "query returned no rows"; }

}  // namespace

bool DbError::is_busy_or_locked() const {
  const auto* failed = std::get_if<Sqlite>(&kind);
  // code() keeps only the low byte, so extended codes match too: SQLITE_BUSY_SNAPSHOT, 517,
  // becomes 5, SQLITE_BUSY.
  return failed && (failed->code() == SQLITE_BUSY || failed->code() == SQLITE_LOCKED);
}

std::string DbError::to_string() const {
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

}  // namespace mox::store
