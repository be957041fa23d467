#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "mox/platform/env.hpp"
#include "mox/store/sqlite.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/scoped.hpp"

// Shared by the database and shell-record tests: plain SQL on a store file,
// and files read and written whole.
namespace mox::store::db_test_support {

namespace fs = std::filesystem;

using testkit::ScopedEnv;
using testkit::TempDir;

// A connection of the test's own, outside the stores' open sequence.
inline sqlite::Connection raw_connection(const fs::path& path) {
  auto conn = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) ADD_FAILURE() << conn.error().to_string();
  return std::move(*conn);
}

inline void exec(sqlite::Connection& conn, std::string_view sql,
                 std::initializer_list<sqlite::Value> values = {}) {
  auto done = conn.execute(sql, values);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

// The first column of the first row: its text, or an integer in decimal.
inline std::string query_text(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return "prepare failed: " + stmt.error().to_string();
  if (!stmt->step().value_or(false)) return "no row";
  if (auto number = stmt->integer(0)) return std::to_string(*number);
  return stmt->text(0).value_or("neither text nor integer");
}

using testkit::read_file;
using testkit::write_file;

}  // namespace mox::store::db_test_support
