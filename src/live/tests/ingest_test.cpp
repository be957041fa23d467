/*
 * Drops note files for the agent "scout" into a private folder, runs the ingest over it, and
 * checks what came of them. A test compares the returned records with the drop folder, the tracked
 * context files and the commits on the branches "a-scout" and "p-atlas". A handled note leaves the
 * folder, even when it wrote nothing; an unreadable one is set aside under a ".bad" name; a failed
 * call leaves it in place. Diagnostics go to stderr, so tests that expect one capture it around
 * the call. The last test covers the separate marker that take_more_done consumes.
 */
#include "mox/live/ingest.hpp"

#include <gtest/gtest.h>

#include "live_test_support.hpp"
#include "mox/store/contextstore.hpp"
#include "mox/testkit/outside_files.hpp"

namespace mox::live::ingest {
namespace fs = std::filesystem;
using context::WriteOutcome;
namespace {

using test_support::read_file;
using test_support::write_file;

// In milliseconds, like the stamps in the files. A direct write at 4000 still outranks an ingest
// at 5000, because the 1000 between them is less than this window.
constexpr std::uint64_t kWindow = 2000;

class IngestTest : public test_support::LiveTest {
 protected:
  fs::path commune() const { return drops() / "scout-commune.md"; }
  fs::path signoff() const { return drops() / "scout-signoff.md"; }
  fs::path live_file() const { return home().tracked_dir() / "agents/scout/live-context.md"; }
  fs::path project_file() const {
    return home().tracked_dir() / "projects/atlas/scout/project-context.md";
  }

  // The time given here becomes the "routed_at_ms" stamp of what is written. A failed call is
  // recorded as a test failure and then gives an empty list, so a test that expects no notes still
  // fails when the ingest itself broke.
  std::vector<Ingested> ingest(std::uint64_t now = 5000) {
    auto consumed = ingest_dir(home(), drops(), "scout", "atlas", now, kWindow);
    EXPECT_TRUE(consumed) << consumed.error().message;
    return consumed ? *consumed : std::vector<Ingested>{};
  }
};

// Not even the tracked folder appears: without a note there is no reason to set up the store. A
// blank note, further down, does set it up.
TEST_F(IngestTest, AFolderWithoutNotesGivesNothingAndTouchesNothing) {
  EXPECT_TRUE(ingest().empty());
  EXPECT_FALSE(fs::exists(home().tracked_dir()));
}

TEST_F(IngestTest, BothNotesInOrderAndBothTagsGiveOneCommitOnEachBranch) {
  // The sign-off is written first, so the order of the results, commune before sign-off, cannot
  // come from the order in which the files were made.
  write_file(signoff(), "leaving");
  write_file(commune(),
             "<live-context>\n  live part  \n</live-context>\n"
             "<project-context>project part</project-context>");
  const auto consumed = ingest();
  ASSERT_EQ(consumed.size(), 2u);

  // The commune note has both tags and so gives two writes, live before project. The untagged
  // sign-off gives a single live write.
  const Writes both{{ContextKind::Live, WriteOutcome::written(5000)},
                    {ContextKind::Project, WriteOutcome::written(5000)}};
  EXPECT_EQ(consumed[0], (Ingested{both, commune(), false}));
  EXPECT_EQ(consumed[1],
            (Ingested{{{ContextKind::Live, WriteOutcome::written(5000)}}, signoff(), true}));
  EXPECT_FALSE(fs::exists(commune()));
  EXPECT_FALSE(fs::exists(signoff()));

  // The sign-off note came last, so its text is the live context now.
  EXPECT_EQ(read_file(live_file()), "<!-- mox:source=llm mox:routed_at_ms=5000 -->\nleaving");
  EXPECT_EQ(read_file(project_file()),
            "<!-- mox:source=llm mox:routed_at_ms=5000 -->\nproject part");
  // Both notes wrote live context, hence two commits on the agent's branch. Only the commune note
  // had a project part, hence one on the project's branch.
  EXPECT_EQ(commits("a-scout"),
            (std::vector<std::string>{"commune: live (scout)", "commune: live (scout)"}));
  EXPECT_EQ(commits("p-atlas"), (std::vector<std::string>{"commune: project (scout)"}));
}

TEST_F(IngestTest, EachPartGoesOnlyWhereItsTagsSay) {
  struct Case {
    std::string note;
    std::optional<std::string> live;
    std::optional<std::string> project;
  };
  // Text without tags counts as live context, and each part is trimmed. The second note ends in an
  // opening tag that is never closed, which must give no live part at all.
  const Case cases[] = {
      {"  \n untagged text \n", "untagged text", std::nullopt},
      {"<project-context> p </project-context><live-context>", std::nullopt, "p"},
      {"<live-context>l</live-context>", "l", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // The files of the round before must go, or the checks for existence below would see them
    // instead of what this note wrote.
    fs::remove(live_file());
    fs::remove(project_file());
    write_file(commune(), c.note);
    const auto consumed = ingest();
    ASSERT_EQ(consumed.size(), 1u);
    // One write for each part the case expects: the untagged note gives 1 + 0, the project note 0
    // + 1.
    EXPECT_EQ(consumed[0].writes.size(), (c.live ? 1u : 0u) + (c.project ? 1u : 0u));
    EXPECT_EQ(fs::exists(live_file()), c.live.has_value());
    EXPECT_EQ(fs::exists(project_file()), c.project.has_value());
    if (c.live) {
      // The header ends in "-->" and a line end, so matching from there proves that the text was
      // trimmed in front as well as behind.
      EXPECT_TRUE(read_file(live_file()).ends_with("-->\n" + *c.live));
    }
    if (c.project) {
      EXPECT_TRUE(read_file(project_file()).ends_with("-->\n" + *c.project));
    }
  }
}

// Blank is not the same as absent: the note is reported with no writes and deleted, so it does not
// come up again at the next ingest.
TEST_F(IngestTest, ABlankNoteIsConsumedWithoutWritingOrCommitting) {
  write_file(commune(), " \n\t\n");
  const auto consumed = ingest();
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_TRUE(consumed[0].writes.empty());
  EXPECT_FALSE(fs::exists(commune()));
  // The repository was set up for the note, yet it has no refs: neither a branch nor a first
  // commit was made for a text that came to nothing.
  EXPECT_TRUE(fs::exists(repo() / "HEAD"));
  EXPECT_EQ(git({"for-each-ref"}), "");
}

TEST_F(IngestTest, ASuppressedPartIsHandledSoTheNoteIsDeletedWithoutACommit) {
  auto store = store::contextstore::ContextStore::open(home());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->live_context_path("scout"));
  // The file says it was written directly at 4000. That source and that stamp are what the ingest
  // at 5000 is weighed against.
  const std::string direct = "<!-- mox:source=direct mox:routed_at_ms=4000 -->\nby hand";
  write_file(live_file(), direct);
  ASSERT_TRUE(store->commit_live("scout", "by hand"));

  write_file(commune(), "from the agent");
  testing::internal::CaptureStderr();
  const auto consumed = ingest(5000);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_EQ(consumed.size(), 1u);
  // The outcome carries 4000, the stamp of the write that won, and not the time of the ingest.
  EXPECT_EQ(consumed[0].writes, (Writes{{ContextKind::Live, WriteOutcome::suppressed(4000)}}));
  EXPECT_TRUE(diagnostics.starts_with("PRECEDENCE_SUPPRESS:")) << diagnostics;
  EXPECT_FALSE(fs::exists(commune()));
  EXPECT_EQ(read_file(live_file()), direct);
  EXPECT_EQ(commits("a-scout"), (std::vector<std::string>{"by hand"}));
}

// The second note comes 1000 ms after the first, inside the window, but the earlier text is marked
// "llm" and not "direct", so it does not hold the new one off. The body is equal and only the
// stamp differs, which is enough for a second commit.
TEST_F(IngestTest, TheSameNoteLaterIsCommittedAgain) {
  write_file(commune(), "same");
  ingest(5000);
  write_file(commune(), "same");
  ingest(6000);
  EXPECT_EQ(commits("a-scout").size(), 2u);
  EXPECT_EQ(read_file(live_file()), "<!-- mox:source=llm mox:routed_at_ms=6000 -->\nsame");
}

TEST_F(IngestTest, OtherAgentsNotesAndOtherNamesAreLeftAlone) {
  // Each name misses in one way: another agent, another extension, another kind of note, another
  // letter case. The match has to be exact, since a note that is taken is also deleted.
  const fs::path others[] = {drops() / "scribe-commune.md", drops() / "scout-commune.txt",
                             drops() / "scout-notes.md", drops() / "Scout-commune.md"};
  for (const auto& path : others) write_file(path, "not mine");
  EXPECT_TRUE(ingest().empty());
  for (const auto& path : others) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(IngestTest, AnUnreadableNoteIsMovedAsideAndTheNextNoteStillGoesIn) {
  // The byte E9 followed by a blank is no valid UTF-8 sequence, so the note cannot be read as
  // text.
  write_file(commune(), "caf\xe9 in latin-1");
  write_file(signoff(), "goodbye");
  testing::internal::CaptureStderr();
  const auto consumed = ingest();
  const std::string diagnostics = testing::internal::GetCapturedStderr();

  // A note set aside is not among the results; only the diagnostic tells of it.
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_TRUE(consumed[0].is_signoff);
  EXPECT_EQ(diagnostics,
            "INGEST_QUARANTINE:" + commune().string() + ": stream did not contain valid UTF-8\n");
  EXPECT_FALSE(fs::exists(commune()));
  EXPECT_EQ(read_file(drops() / "scout-commune.md.bad"), "caf\xe9 in latin-1");
  EXPECT_TRUE(read_file(live_file()).ends_with("\ngoodbye"));

  // A second bad note does not replace the first one set aside.
  write_file(commune(), "\xff");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ingest().empty());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(drops() / "scout-commune.md.bad"), "caf\xe9 in latin-1");
  EXPECT_EQ(read_file(drops() / "scout-commune.md.bad.1"), "\xff");
}

TEST_F(IngestTest, AFolderWithTheNotesNameIsMovedAsideToo) {
  // The folder is moved as a whole, with what is inside it, and the second ingest below finds
  // nothing left under the note's name.
  fs::create_directories(signoff() / "inside");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ingest().empty());
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(diagnostics.starts_with("INGEST_QUARANTINE:" + signoff().string() + ": "))
      << diagnostics;
  EXPECT_TRUE(fs::is_directory(drops() / "scout-signoff.md.bad" / "inside"));
  EXPECT_TRUE(ingest().empty());
}

TEST_F(IngestTest, WhatIsNoPlainNoteIsMovedAsideUnreadAndNothingOfItReachesGit) {
  // Lies beside the drop folder and not in it, so the folder's own cleanup would miss it; the test
  // removes it at the end. The name is built from the drop folder's name to keep it apart from
  // that of other runs.
  const fs::path outside = drops().parent_path() / (drops().filename().string() + "-secret");
  write_file(outside, "the user's own text");
  for (const auto& [name, kind] : testkit::kOutsideCases) {
    SCOPED_TRACE(name);
    testkit::make_outside_entry(commune(), kind, kMaxNoteBytes, outside);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ingest().empty());
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(diagnostics.starts_with("INGEST_QUARANTINE:" + commune().string() + ": "))
        << diagnostics;
    const fs::path aside = drops() / "scout-commune.md.bad";
    // symlink_status looks at the entry itself. A plain exists would follow a link and answer for
    // its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(commune())));
    // Clears the name, so that the next case lands on ".bad" again and not on ".bad.1".
    fs::remove_all(aside);
  }
  EXPECT_EQ(read_file(outside), "the user's own text");
  EXPECT_FALSE(fs::exists(home().tracked_dir()));
  fs::remove(outside);
}

TEST_F(IngestTest, AFailureEndsTheCallAndTheNoteStays) {
  write_file(drops() / "bad id-commune.md", "text");
  // The blank in the agent's id makes it invalid. The note bears that very name, so it would be
  // found if the id were let through.
  auto failed = ingest_dir(home(), drops(), "bad id", "atlas", 1, kWindow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, platform::IoErrorKind::InvalidInput);
  EXPECT_TRUE(fs::exists(drops() / "bad id-commune.md"));

  write_file(commune(), "<project-context>p</project-context>");
  // Here the agent is valid and the project is not. The note has only a project part, so nothing
  // could be written before the failure, and the text survives for a later call.
  EXPECT_FALSE(ingest_dir(home(), drops(), "scout", "no/such", 1, kWindow));
  EXPECT_TRUE(fs::exists(commune()));
}

// The marker is an empty file whose existence is the whole message. Taking it deletes it, so one
// marker answers true once.
TEST_F(IngestTest, MoreDoneMarkerIsTakenOnce) {
  EXPECT_FALSE(take_more_done(home(), "scout"));
  write_file(home().more_done_path("scout"), "");
  EXPECT_TRUE(take_more_done(home(), "scout"));
  EXPECT_FALSE(take_more_done(home(), "scout"));
  EXPECT_FALSE(fs::exists(home().more_done_path("scout")));
}

}  // namespace
}  // namespace mox::live::ingest
