/*
 * Tests appending lines to log files and writing times as UTC text. append_line creates the folder
 * if needed, adds the text with one line end and returns the bytes written, and append_digest
 * writes one JSON object per line. The time tests compare fixed seconds since 1970 with their text
 * and check the form of the current time.
 */
#include "mox/store/history.hpp"

#include "git_test_support.hpp"
#include "mox/store/time_format.hpp"

namespace mox::store::history {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

class HistoryTest : public test_support::GitTest {};

TEST_F(HistoryTest, AppendLineAddsExactlyOneLineEnd) {
  const fs::path dir = tmp() / "perch" / "nested";
  // The count includes the line end: "one" gives 3 + 1 = 4, "two\n" already has its own and stays
  // at 4, and an empty text gives 1.
  EXPECT_EQ(append_line(dir, "history.log", "one").value(), 4u);
  EXPECT_EQ(append_line(dir, "history.log", "two\n").value(), 4u);
  EXPECT_EQ(append_line(dir, "history.log", "").value(), 1u);
  EXPECT_EQ(read_file(dir / "history.log"), "one\ntwo\n\n");
}

TEST_F(HistoryTest, DigestBodyWithBreaksAndQuotesStaysOnOneLine) {
  // Quotes, breaks and control bytes are escaped, while the two-byte letter passes through as
  // UTF-8.
  const std::string body = "line \"one\"\nline\ttwo \\ \xC3\xA9\x01";
  ASSERT_TRUE(append_digest(tmp(), "echo_mirror", body, "2000-02-29T00:00:00Z"));
  ASSERT_TRUE(append_digest(tmp(), "echo_mirror", "second", "t"));
  EXPECT_EQ(read_file(tmp() / "digest.log"),
            "{\"context_kind\":\"echo_mirror\",\"body\":\"line \\\"one\\\"\\nline\\ttwo \\\\ "
            "\xC3\xA9\\u0001\","
            "\"ts\":\"2000-02-29T00:00:00Z\"}\n"
            "{\"context_kind\":\"echo_mirror\",\"body\":\"second\",\"ts\":\"t\"}\n");
}

TEST_F(HistoryTest, FailuresAreReturned) {
  write_file(tmp() / "file", "");
  EXPECT_FALSE(append_line(tmp() / "file" / "below", "x.log", "x"));
  fs::create_directories(tmp() / "dir.log");
  EXPECT_FALSE(append_line(tmp(), "dir.log", "x"));
}

TEST(TimeFmt, FormatsEveryU64) {
  // 951868800 is 86400 seconds after the leap day of 2000 and gives March 1. One second past 9999
  // the year simply grows to five digits.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {UINT64_MAX, "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(time_format::format_utc(t), text) << t;
}

TEST(TimeFmt, NowHasTheShape) {
  const std::string now = time_format::now_utc();
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now.substr(4, 1) + now.substr(7, 1) + now.substr(10, 1) + now.substr(13, 1) +
                now.substr(16, 1) + now.substr(19),
            "--T::Z");
  // Comparing as text works because the year comes first with a fixed width.
  EXPECT_GE(now, "2024");
}

}  // namespace
}  // namespace mox::store::history
