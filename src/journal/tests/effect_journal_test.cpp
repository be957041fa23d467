/*
 * Drives the journal against a real file in a temporary folder made anew for each fixture test,
 * checking what the calls return and, in many tests, the exact bytes left in the file. Some tests
 * write the log by hand and replay it; others open a journal and pass counting actions through
 * already_done_or_run. Opening the same path a second time stands in for a broker restart.
 * Injected writers fail on one record word, so an error can strike before the action or after it.
 */
#include "mox/journal/effect_journal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "mox/testkit/wait.hpp"

namespace mox::journal {
using platform::IoResult;
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;

class EffectJournalTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's inside the buffer it is given, so the pattern must be a mutable
  // string and root_ may be taken from it only after the call.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mox-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only the path is set here. A test that opens a journal without calling write_log first
    // therefore starts from a missing file.
    log_ = root_ / "daemon-effects.log";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before a following replay reads it. Opening truncates, so a second call replaces the
  // content; binary mode keeps "\r\n" as written.
  void write_log(std::string_view content) { std::ofstream(log_, std::ios::binary) << content; }
  std::string read_log() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  std::shared_ptr<EffectJournal> open(LineAppender append = append_line) {
    auto journal = open_journal(log_, std::move(append));
    // The message after << is evaluated only when the check fails, which is the only case where
    // error() may be read. The failure does not end the test; the caller gets null and has to
    // check it before use.
    EXPECT_TRUE(journal.has_value()) << journal.error().message;
    return journal ? *journal : nullptr;
  }

  fs::path root_;
  fs::path log_;
};

// An action that counts its runs.
Action counting(int& runs, IoResult<> outcome = {}) {
  // The counter is captured by reference and must outlive the action. The outcome is captured by
  // copy, since it is a parameter that is gone once counting returns.
  return [&runs, outcome]() -> IoResult<> {
    ++runs;
    return outcome;
  };
}

TEST_F(EffectJournalTest, ReplayRules) {
  const KeySet none;
  // Most accepted spellings below reduce to this one key. At the upper limit, 18446744073709551615
  // is the largest 64-bit value and is kept, while 18446744073709551616 is one too many and its
  // line is skipped. Record words are case-sensitive, so "done" and "Pending" yield nothing.
  const KeySet five{{0, 5}};
  const struct {
    std::string content;
    KeySet done;
    KeySet pending;
  } cases[] = {
      {"DONE 0 5 extra words\n", five, none},
      {"DONE\t0  \t 5\n", five, none},
      {"DONE 0 +5\n", five, none},
      {"DONE 0 5\r\n", five, none},
      {"  DONE 0 5", five, none},
      {"DONE\xC2\xA0"
       "0\xE3\x80\x80"
       "5\n",
       five, none},  // U+00A0 and U+3000 separate words
      {"done 0 5\nDONE 0\nDONE 0 -5\nDONE 0 5x\nDONE 0 18446744073709551616\nDONE 0 ++5\nDONE 0 "
       "+\n",
       none, none},
      {"DONE 0 18446744073709551615\n", {{0, UINT64_MAX}}, none},
      {"PENDING 0 9\nPENDING 0 10 no-such-kind\n", none, {{0, 9}, {0, 10}}},
      {"PENDING 0 5 net-send\nDONE 0 5\n", five, none},
      {"DONE 0 5\nPENDING 0 5 net-send\n", five, none},
      {"\n\nPENDING 3 4 pty\nDONE 1 2\nNOTE 7 7\n", {{1, 2}}, {{3, 4}}},
      {"Pending 0 5 net-dial\n", none, none},
  };
  for (const auto& c : cases) {
    // Each write replaces the log of the case before, so the sets come from this content alone.
    write_log(c.content);
    const auto sets = replay(log_);
    ASSERT_TRUE(sets.has_value()) << c.content;
    EXPECT_EQ(sets->done, c.done) << c.content;
    EXPECT_EQ(sets->pending, c.pending) << c.content;
  }
}

TEST_F(EffectJournalTest, InvalidUtf8FailsReplayAndOpen) {
  write_log("DONE 0 5\nDONE 0 \xff\n");
  const auto sets = replay(log_);
  // The good first line does not save the replay: one bad byte later in the file fails all of it,
  // unlike a line that merely does not parse.
  ASSERT_FALSE(sets.has_value());
  EXPECT_EQ(sets.error().kind, IoErrorKind::InvalidData);
  EXPECT_FALSE(open_journal(log_).has_value());
}

// A journal that cannot be read names the file, and for bad text the line:
// the broker that fails to bind says no more than this.
TEST_F(EffectJournalTest, AnUnreadableJournalIsNamedWithTheLine) {
  const struct {
    std::string name;
    std::function<void()> lay_out;
    std::string message;
  } cases[] = {
      {"bytes that are not UTF-8", [&] { write_log("DONE 0 5\r\n\nPENDING 0 \xc3( net-dial\n"); },
       log_.string() + ": line 3 is not valid UTF-8"},
      {"the last line, without its end", [&] { write_log("DONE 0 5\n\xff"); },
       log_.string() + ": line 2 is not valid UTF-8"},
      {"a folder", [&] { fs::create_directory(log_); },
       log_.string() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder case needs the path free of the file written by the case before it. On the first
    // round there is nothing to remove, which is not an error.
    fs::remove_all(log_);
    c.lay_out();
    const auto opened = open_journal(log_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, c.message);
  }
}

TEST_F(EffectJournalTest, FirstEffectCreatesTheFileAndWritesTwoLines) {
  // Two levels that do not exist yet, so opening has to create both before it can create the file.
  log_ = root_ / "a" / "b" / "daemon-effects.log";
  auto journal = open();
  ASSERT_TRUE(journal);
  EXPECT_TRUE(fs::exists(log_));
  EXPECT_EQ(read_log(), "");
  // The folders made for it, the home among them, are the owner's only.
  for (const fs::path& folder : {root_ / "a", root_ / "a" / "b"})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;

  int runs = 0;
  // Comparing the result with a bool holds only when it carries a value, so an error would fail
  // this check as well as a true.
  EXPECT_EQ(already_done_or_run(*journal, {0, 7}, EffectKind::NetDial, counting(runs)), false);
  EXPECT_EQ(read_log(), "PENDING 0 7 net-dial\nDONE 0 7\n");
  // Network kinds share one key space; nothing more is written.
  EXPECT_EQ(already_done_or_run(*journal, {0, 7}, EffectKind::NetSend, counting(runs)), true);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_log(), "PENDING 0 7 net-dial\nDONE 0 7\n");
}

TEST_F(EffectJournalTest, ReplayedPendingRunsAgainAndReplayedDoneDoesNot) {
  write_log("PENDING 0 5 net-dial\nDONE 0 6\n");
  auto journal = open();
  ASSERT_TRUE(journal);
  int runs = 0;
  EXPECT_EQ(already_done_or_run(*journal, {0, 6}, EffectKind::Registry, counting(runs)), true);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(already_done_or_run(*journal, {0, 5}, EffectKind::NetDial, counting(runs)), false);
  EXPECT_EQ(runs, 1);
  // Replayed lines stay as they were. The new attempt appends its own PENDING and DONE after them,
  // and the next replay would find both keys done.
  EXPECT_EQ(read_log(), "PENDING 0 5 net-dial\nDONE 0 6\nPENDING 0 5 net-dial\nDONE 0 5\n");
}

TEST_F(EffectJournalTest, PtyKeysLiveInMemoryOnly) {
  int runs = 0;
  {
    auto journal = open();
    ASSERT_TRUE(journal);
    EXPECT_EQ(already_done_or_run(*journal, {3, 1}, EffectKind::Pty, counting(runs)), false);
    EXPECT_EQ(already_done_or_run(*journal, {3, 1}, EffectKind::Pty, counting(runs)), true);
  }
  // The first journal is gone at this point and neither call left a line, so the reopened one
  // knows nothing of the key. That makes two runs: one in the first journal, none for its repeat,
  // one in the second.
  EXPECT_EQ(read_log(), "");
  auto reopened = open();
  EXPECT_EQ(already_done_or_run(*reopened, {3, 1}, EffectKind::Pty, counting(runs)), false);
  EXPECT_EQ(runs, 2);
}

TEST_F(EffectJournalTest, FailedActionStaysPendingAndRunsAgain) {
  auto journal = open();
  ASSERT_TRUE(journal);
  int runs = 0;
  const auto failed =
      already_done_or_run(*journal, {0, 8}, EffectKind::NetSend,
                          counting(runs, platform::io_fail(IoErrorKind::Other, "refused")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "refused");
  // The missing DONE is what keeps the key open for another try, in this journal as well as after
  // a restart.
  EXPECT_EQ(read_log(), "PENDING 0 8 net-send\n");

  EXPECT_EQ(already_done_or_run(*journal, {0, 8}, EffectKind::NetSend, counting(runs)), false);
  EXPECT_EQ(runs, 2);
  // The retry writes a fresh PENDING instead of relying on the one already there, so a key may
  // have several before its DONE.
  EXPECT_EQ(read_log(), "PENDING 0 8 net-send\nPENDING 0 8 net-send\nDONE 0 8\n");
}

// Fails the writes of the lines that start with the given record word.
LineAppender failing(std::string_view word) {
  // The word is copied into a string because the returned writer is kept by the journal and
  // outlives the view. Other lines go through the real append_line and do reach the file.
  return [word = std::string(word)](int fd, std::string_view text) -> IoResult<> {
    if (text.starts_with(word))
      return platform::io_fail(IoErrorKind::Other, "no space left (injected)");
    return append_line(fd, text);
  };
}

TEST_F(EffectJournalTest, FailedPendingWriteSkipsTheAction) {
  auto journal = open(failing("PENDING"));
  ASSERT_TRUE(journal);
  int runs = 0;
  const auto result = already_done_or_run(*journal, {0, 4}, EffectKind::NetDial, counting(runs));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "no space left (injected)");
  // The PENDING line has to be written before the action may run. Otherwise an effect could happen
  // with no trace of it in the file.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(read_log(), "");
}

TEST_F(EffectJournalTest, FailedDoneWriteReportsTheErrorButNeverRepeatsTheEffect) {
  int runs = 0;
  {
    auto journal = open(failing("DONE"));
    ASSERT_TRUE(journal);
    const auto result = already_done_or_run(*journal, {0, 9}, EffectKind::NetSend, counting(runs));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "no space left (injected)");
    // The action had already succeeded when its DONE line failed, so the key counts as done in
    // memory and the second call drops its action unrun.
    EXPECT_EQ(already_done_or_run(*journal, {0, 9}, EffectKind::NetSend, counting(runs)), true);
    EXPECT_EQ(runs, 1);
  }
  // Only the file crosses a restart, and it never learnt of the outcome.
  EXPECT_EQ(read_log(), "PENDING 0 9 net-send\n");
  // A journal opened from this file would see the key as pending and run its action again; the
  // protection checked above lasts as long as the first journal does.
  const auto sets = replay(log_);
  ASSERT_TRUE(sets.has_value());
  EXPECT_EQ(sets->pending, (KeySet{{0, 9}}));
}

TEST_F(EffectJournalTest, OverlappingCallsForOneKeyRunTheActionOnce) {
  auto journal = open();
  ASSERT_TRUE(journal);
  // Atomic because the two actions would run on different threads.
  std::atomic<int> runs = 0;
  std::promise<void> started;
  std::promise<void> release;
  auto release_future = release.get_future().share();

  // The async policy forces a thread of its own; a deferred call would not start before get() and
  // the wait on started below would hang.
  auto first = std::async(std::launch::async, [&] {
    return already_done_or_run(*journal, {0, 1}, EffectKind::NetDial, [&]() -> IoResult<> {
      ++runs;
      started.set_value();
      release_future.wait();
      return {};
    });
  });
  // From here on the first action is known to be running and held at release_future, so the calls
  // below are certain to overlap it.
  started.get_future().wait();

  // The journal lock is free while an action runs: another key goes through.
  int other_runs = 0;
  EXPECT_EQ(already_done_or_run(*journal, {0, 2}, EffectKind::NetDial, counting(other_runs)),
            false);

  std::promise<pid_t> second_thread;
  auto second = std::async(std::launch::async, [&] {
    // The thread id is sent just before the call so that the check below can watch this very
    // thread.
    second_thread.set_value(::gettid());
    return already_done_or_run(*journal, {0, 1}, EffectKind::NetSend, [&]() -> IoResult<> {
      ++runs;
      return {};
    });
  });
  // The second call waits in the journal for the first action's outcome.
  EXPECT_TRUE(testkit::blocks_in(second_thread.get_future().get(), SYS_futex));
  // Released only after the check, or the second call might arrive late and return true without
  // having waited. The check does not end the test on failure: returning early would block in the
  // destructor of first, whose action still waits for this promise.
  release.set_value();

  EXPECT_EQ(first.get(), false);
  EXPECT_EQ(second.get(), true);
  EXPECT_EQ(runs.load(), 1);
  // Key 2 starts and finishes while key 1 is held, so its DONE comes first. The waiting call adds
  // no line, not even a PENDING with its own kind.
  EXPECT_EQ(read_log(), "PENDING 0 1 net-dial\nPENDING 0 2 net-dial\nDONE 0 2\nDONE 0 1\n");
}

// These texts end up in the PENDING lines, so changing one changes what is written to the file.
TEST(EffectKind, NamesAndJournaling) {
  EXPECT_EQ(name(EffectKind::Pty), "pty");
  EXPECT_EQ(name(EffectKind::Spool), "spool");
  EXPECT_EQ(name(EffectKind::Registry), "registry");
  EXPECT_EQ(name(EffectKind::NetDial), "net-dial");
  EXPECT_EQ(name(EffectKind::NetSend), "net-send");
  EXPECT_FALSE(is_journaled(EffectKind::Pty));
  EXPECT_TRUE(is_journaled(EffectKind::Spool));
  EXPECT_TRUE(is_journaled(EffectKind::NetSend));
}

}  // namespace
}  // namespace mox::journal
