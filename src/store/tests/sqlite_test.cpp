/*
 * Checks how result columns become C++ values: a strict typed read of the current row, and a loop
 * over many rows that skips those that do not decode but still reports a step that fails. The
 * fixture gives each test a fresh database with one row, to which the tests add their own.
 */
#include "mox/store/sqlite.hpp"

#include <gtest/gtest.h>

#include "db_test_support.hpp"

namespace mox::store::sqlite {
namespace {

using namespace db_test_support;

// One row (a text, an integer, a big integer, a negative one) to read in many ways.
class SqliteRow : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(conn_, "CREATE TABLE t (a TEXT, b INTEGER, c INTEGER, d INTEGER)");
    exec(conn_, "INSERT INTO t VALUES ('x', 7, 4294967296, -1)");
  }
  // A success becomes the word "decoded", so a read that should have failed shows up as a plain
  // text mismatch.
  std::string decode_error(auto row) { return row ? "decoded" : row.error().to_string(); }

  // Must stay declared before conn_, whose initializer uses its path; destruction in reverse order
  // also ends the connection before the directory.
  TempDir dir_;
  Connection conn_ = raw_connection(dir_.path() / "t.db");
};

TEST_F(SqliteRow, DecodesColumnsInOrderAndNamesTheFirstThatDoesNot) {
  auto stmt = conn_.query("SELECT a, b, c, d FROM t");
  ASSERT_TRUE(stmt && stmt->step().value());
  auto row = stmt->row<std::string, std::uint32_t, std::int64_t, std::int64_t>();
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ(*row,
            std::make_tuple(std::string("x"), 7u, std::int64_t{4294967296}, std::int64_t{-1}));

  // The same row is read again as other types without another step. 4294967296 is 2^32, one more
  // than a uint32 holds, and -1 lies below its range.
  EXPECT_EQ(decode_error(stmt->row<std::int64_t>()), "column 0: not an integer");
  EXPECT_EQ(decode_error(stmt->row<std::string, std::string>()), "column 1: not text");
  EXPECT_EQ(decode_error(stmt->row<std::string, std::uint32_t, std::uint32_t>()),
            "column 2: integer out of range");
  EXPECT_EQ(decode_error(stmt->row<std::string, std::int64_t, std::int64_t, std::uint32_t>()),
            "column 3: integer out of range");
}

TEST_F(SqliteRow, DecodedRowsLeaveOutRowsThatDoNotDecode) {
  exec(conn_, "INSERT INTO t VALUES ('y', 'not a number', 0, 0)");
  exec(conn_, "INSERT INTO t VALUES ('z', 9, 0, 0)");
  const Value params[] = {std::int64_t{0}};
  // The condition is true for all three rows, and ?1 is bound once but used twice. So only
  // decoding can be what drops 'y'.
  auto stmt = conn_.query("SELECT a, b FROM t WHERE d >= ?1 OR d < ?1 ORDER BY a", params);
  ASSERT_TRUE(stmt);
  const auto rows = decoded_rows<std::tuple<std::string, std::int64_t>>(
      *stmt, [](const Statement& row) { return row.row<std::string, std::int64_t>(); });
  EXPECT_EQ(rows.value(), (std::vector<std::tuple<std::string, std::int64_t>>{{"x", 7}, {"z", 9}}));
}

TEST_F(SqliteRow, AStepThatFailsPartwayIsTheErrorAndNoEndOfTheRows) {
  // abs() of the smallest integer fails while its row is stepped to.
  exec(conn_, "INSERT INTO t VALUES ('y', -9223372036854775808, 0, 0)");
  exec(conn_, "INSERT INTO t VALUES ('z', 9, 0, 0)");
  auto stmt = conn_.query("SELECT a, abs(b) FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt);
  const auto rows = decoded_rows<std::tuple<std::string, std::int64_t>>(
      *stmt, [](const Statement& row) { return row.row<std::string, std::int64_t>(); });
  // Row 'x' had already decoded when the step to 'y' failed. The result must be the error and not
  // a list that ends early.
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(), "integer overflow");
}

}  // namespace
}  // namespace mox::store::sqlite
