/*
 * Checks the three ways to get an agent's history: a command's output, a located file fed through
 * a normalising command, and the log in the agent's perch. Each test goes through the fixture's
 * capture, which adds the "dir" variable and calls capture_history with a time limit. Successes
 * are compared as whole lists of lines, and failures by the alternative that HistoryError holds. A
 * Runtime alternative wraps a second error, which runtime_error takes out.
 */
#include "mox/live/history.hpp"

#include <gtest/gtest.h>

#include "live_test_support.hpp"
#include "mox/testkit/outside_files.hpp"

namespace mox::live::history {
using runtime::runner::TemplateVars;
namespace {

namespace fs = std::filesystem;
using runtime::manifest::History;
using runtime::manifest::HistoryStrategy;
using runtime::runner::RuntimeError;
using test_support::write_file;
using Lines = std::vector<std::string>;

constexpr std::chrono::seconds kLimit{30};

// The runtime's error inside a history error, when it holds one.
const RuntimeError* runtime_error(const HistoryError& error) {
  // The pointer goes into `error` itself and is valid only while that lives; it is null for the
  // other alternatives.
  const auto* failed = std::get_if<HistoryError::Runtime>(&error.kind);
  return failed ? &failed->error : nullptr;
}

class HistoryTest : public test_support::LiveTest {
 protected:
  [[nodiscard]] HistoryResult<Lines> capture(const History& section, TemplateVars vars = {},
                                             std::chrono::nanoseconds limit = kLimit) {
    // emplace does not replace, so a "dir" given by the test itself would stay. The map is taken
    // by value, so the addition does not reach the caller.
    vars.emplace("dir", drops().string());
    return capture_history(section, vars, home(), "scout", std::nullopt, limit);
  }
};

TEST_F(HistoryTest, AMissingTemplateRunsNothing) {
  struct Case {
    History section;
    std::string key;
  };
  // After the strategy come the fetcher, the locate template and the normalising command. The
  // first two cases leave their strategy's templates out but fill others, so the key must come
  // from what the strategy itself needs. With both of its templates absent, LocateNormalize names
  // the locate template first.
  const Case cases[] = {
      {{HistoryStrategy::Fetcher, std::nullopt, "x", "y"}, "fetcher"},
      {{HistoryStrategy::LocateNormalize, "touch {dir}/ran", std::nullopt, std::nullopt},
       "locate_template"},
      {{HistoryStrategy::LocateNormalize, std::nullopt, "{dir}/h", std::nullopt},
       "normalize_command"},
  };
  for (const auto& c : cases) {
    auto lines = capture(c.section);
    ASSERT_FALSE(lines);
    const auto* missing = std::get_if<HistoryError::MissingTemplate>(&lines.error().kind);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->key, c.key);
  }
  // The second case carries a fetcher that would create this file, so its absence shows that
  // LocateNormalize does not fall back on the fetcher.
  EXPECT_FALSE(fs::exists(drops() / "ran"));
}

TEST_F(HistoryTest, TheFetchersOutputSplitIntoLines) {
  const History fetcher{HistoryStrategy::Fetcher, "printf {text}", std::nullopt, std::nullopt};
  // The value has to reach printf as one argument despite its spaces and line feeds; split at
  // them, printf would print the "a" alone. Of the output, the empty line is dropped, "b" loses
  // its trailing spaces and carriage return, and "c" counts without a final line feed.
  auto lines = capture(fetcher, {{"text", "a\n\nb  \r\nc"}});
  ASSERT_TRUE(lines) << runtime_error(lines.error())->to_string();
  EXPECT_EQ(*lines, (Lines{"a", "b", "c"}));
}

TEST_F(HistoryTest, AFailedOrLateCommandGivesNoLines) {
  const History failing{HistoryStrategy::Fetcher, "sh -c \"echo line; echo oops >&2; exit 1\"",
                        std::nullopt, std::nullopt};
  auto exited = capture(failing);
  ASSERT_FALSE(exited);
  const auto* exit = std::get_if<HistoryError::Exited>(&exited.error().kind);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 1);
  // The error output is kept as it came, line feed included, while the line on standard output is
  // lost with the failure.
  EXPECT_EQ(exit->stderr_text, "oops\n");

  const History slow{HistoryStrategy::Fetcher, "sleep 5", std::nullopt, std::nullopt};
  auto late = capture(slow, {}, std::chrono::milliseconds(100));
  ASSERT_FALSE(late);
  ASSERT_NE(runtime_error(late.error()), nullptr);
  EXPECT_TRUE(std::holds_alternative<RuntimeError::Timeout>(runtime_error(late.error())->kind));

  // No variable is called "nobody", so the command is refused with UnknownKey instead of running
  // with the braces in it.
  const History unknown{HistoryStrategy::Fetcher, "echo {nobody}", std::nullopt, std::nullopt};
  auto unfilled = capture(unknown);
  ASSERT_FALSE(unfilled);
  ASSERT_NE(runtime_error(unfilled.error()), nullptr);
  EXPECT_TRUE(
      std::holds_alternative<RuntimeError::UnknownKey>(runtime_error(unfilled.error())->kind));
}

TEST_F(HistoryTest, ALocatedFileIsFedAsBytesToTheNormaliser) {
  // The byte 0xff makes the file as a whole invalid UTF-8. grep takes it as text because of -a and
  // drops that line because of -v, so the output is valid: the file may hold other bytes as long
  // as the normaliser removes them.
  write_file(drops() / "scout.jsonl", "b\nskip \xff\na\n");
  const History located{HistoryStrategy::LocateNormalize, std::nullopt, "{dir}/{id}.jsonl",
                        "grep -av skip"};
  auto lines = capture(located, {{"id", "scout"}});
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (Lines{"b", "a"}));

  // A located file that is not there is an error, unlike the perch's log, which may be absent.
  auto missing = capture(located, {{"id", "nobody"}});
  ASSERT_FALSE(missing);
  const auto* unread = std::get_if<HistoryError::Io>(&missing.error().kind);
  ASSERT_NE(unread, nullptr);
  EXPECT_EQ(unread->error.kind, platform::IoErrorKind::NotFound);
}

TEST_F(HistoryTest, NativeHistoryIsThePerchsLogOrNothing) {
  // The placeholder has no variable and would give UnknownKey if this template were rendered, so
  // success shows that Native leaves it alone.
  const History native{HistoryStrategy::Native, "ignored {nobody}", std::nullopt, std::nullopt};
  auto none = capture(native);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  write_file(home().perch_dir("scout") / "history.log", "  one\n\ntwo\t\n");
  auto lines = capture(native);
  ASSERT_TRUE(lines);
  // Leading spaces are kept, the empty line is dropped and the tab at the end goes.
  EXPECT_EQ(*lines, (Lines{"  one", "two"}));

  // 0xc3 opens a two-byte sequence that "(" cannot continue, so this is not UTF-8. No normaliser
  // stands in between here, so the log itself has to be valid text.
  write_file(home().perch_dir("scout") / "history.log", "\xc3\x28");
  auto garbled = capture(native);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(std::holds_alternative<HistoryError::Io>(garbled.error().kind));
}

// Another program's files are read only as plain files within the cap; a
// link is followed, as the agent's tool may keep its transcripts anywhere.
TEST_F(HistoryTest, HistoryFilesAreReadOnlyAsPlainFilesWithinTheCap) {
  const fs::path outside = drops() / "elsewhere.log";
  write_file(outside, "from elsewhere\n");
  // cat passes the file on unchanged, so both readers can expect the same line.
  const History located{HistoryStrategy::LocateNormalize, std::nullopt, "{dir}/scout.jsonl", "cat"};
  const History native{HistoryStrategy::Native, std::nullopt, std::nullopt, std::nullopt};
  const std::pair<const History&, fs::path> readers[] = {
      {located, drops() / "scout.jsonl"}, {native, home().perch_dir("scout") / "history.log"}};
  for (const auto& [section, path] : readers) {
    for (const auto& [name, kind] : testkit::kOutsideCases) {
      SCOPED_TRACE(testing::Message() << path << ": " << name);
      testkit::make_outside_entry(path, kind, kMaxHistoryBytes, outside, "a line\n");
      auto lines = capture(section);
      if (kind == testkit::OutsideKind::LinkOutside) {
        // An error becomes an empty list here, so a refused link shows as a mismatch and the loop
        // goes on.
        EXPECT_EQ(lines.value_or(Lines{}), Lines{"from elsewhere"});
      } else {
        ASSERT_FALSE(lines);
        EXPECT_TRUE(std::holds_alternative<HistoryError::Io>(lines.error().kind));
      }
      // Clears the path, whatever was made there, for the next kind of entry.
      fs::remove_all(path);
    }
  }
}

}  // namespace
}  // namespace mox::live::history
