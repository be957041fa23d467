/*
 * Checks the context store, which turns agent and project ids into paths of markdown files inside
 * git worktrees and commits them on branches named a- or p- plus the id. Asking for a path
 * prepares the branch and the worktree; the test then writes the file itself and calls the
 * matching commit method, which gives an id, or nothing when the content is unchanged. History is
 * read straight from the bare repository in .seed.git under the store's root.
 */
#include "mox/store/contextstore.hpp"

#include "git_test_support.hpp"
#include "mox/proto/endpoint.hpp"
#include "mox/store/project.hpp"

namespace mox::store::contextstore {
using platform::IoResult;
namespace {

namespace fs = std::filesystem;
using platform::IoErrorKind;
using proto::endpoint::IdError;
using test_support::ScopedCwd;
using testkit::write_file;

// Takes the expected text from the id error type itself, so the tests pin down which error and
// which numbers come back and not the wording.
std::string too_long_text(std::size_t length) {
  return IdError{IdError::TooLong{length}}.to_string();
}
// Positions count from 0: the space in "bad id" is at 3.
std::string bad_char_text(char32_t ch, std::size_t pos) {
  return IdError{IdError::BadChar{ch, pos}}.to_string();
}

class ContextStoreTest : public test_support::GitTest {
 protected:
  fs::path root() const { return tmp() / "tracked"; }
  std::string repo() const { return (root() / ".seed.git").string(); }

  ContextStore open() {
    auto store = ContextStore::open_at(root());
    EXPECT_TRUE(store) << store.error().message;
    return std::move(*store);
  }
};

TEST_F(ContextStoreTest, BadIdsAreRefusedBeforeAnythingHappens) {
  ContextStore store = open();
  const std::string too_long(65, 'a');
  struct Case {
    IoResult<fs::path> result;
    std::string message;
  };
  // The calls run while the array is built, so the loop judges finished results. Where both ids
  // are bad, the project's error is the one returned, so the project id is checked first.
  const Case cases[] = {
      {store.live_context_path(""), "endpoint id must not be empty"},
      {store.live_context_path(too_long), too_long_text(65)},
      {store.live_context_path("../up"), bad_char_text(U'.', 0)},
      {store.project_context_path("", "bad id"), "endpoint id must not be empty"},
      {store.project_context_path("proj", "bad id"), bad_char_text(U' ', 3)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(c.result.error().message, c.message);
  }
  EXPECT_EQ(store.commit_live("", "m").error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(store.commit_project("a.b", "m").error().kind, IoErrorKind::InvalidInput);
  // Checking the ids after the setup would leave a folder or a seeded branch behind; neither may
  // exist.
  EXPECT_FALSE(fs::exists(root() / "agents"));
  EXPECT_FALSE(fs::exists(root() / "projects"));
  EXPECT_EQ(git({"-C", repo(), "for-each-ref"}), "");
}

TEST_F(ContextStoreTest, LiveContextGetsItsOwnSeededBranchAndCommitsOnlyChanges) {
  ContextStore store = open();
  auto path = store.live_context_path("scout");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, root() / "agents" / "scout" / "live-context.md");
  // The branch and its seed commit are ready, but the file itself is left for the caller to write.
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_EQ(git({"-C", repo(), "log", "--format=[%P] %s", "a-scout"}), "[] seed a-scout");

  write_file(*path, "hello\n");
  auto first = store.commit_live("scout", "commune: live (scout)");
  ASSERT_TRUE(first && *first);
  // Writing the same bytes again touches the file without changing its content, so there is
  // nothing to commit.
  write_file(*path, "hello\n");
  EXPECT_EQ(store.commit_live("scout", "unchanged").value(), std::nullopt);
  EXPECT_EQ(git({"-C", repo(), "log", "--format=%s", "a-scout"}),
            "commune: live (scout)\nseed a-scout");
}

TEST_F(ContextStoreTest, AgentsOfOneProjectShareItsWorktreeAndCommit) {
  ContextStore store = open();
  auto a = store.project_context_path("proj", "alpha");
  auto b = store.project_context_path("proj", "beta");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, root() / "projects" / "proj" / "alpha" / "project-context.md");
  // Each agent has a folder of its own inside the one project worktree.
  EXPECT_TRUE(fs::is_directory(root() / "projects" / "proj" / "beta"));
  write_file(*a, "a");
  write_file(*b, "b");
  // The commit names only the project, so it takes in the files of both agents.
  auto id = store.commit_project("proj", "both");
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(git({"-C", repo(), "show", "--name-only", "--format=%s", "p-proj"}),
            "both\n\nalpha/project-context.md\nbeta/project-context.md");
  // Project paths must not create live worktrees for the agents they mention.
  EXPECT_EQ(git({"-C", repo(), "worktree", "list", "--porcelain"}).find("agents"),
            std::string::npos);
}

TEST_F(ContextStoreTest, OverlongProjectSlugIsRefusedAsAProjectId) {
  // The slug comes to 75 characters, "host-" plus 70, and is not shortened; the id check is what
  // refuses it.
  const std::string word(70, 'w');
  const std::string name = project::slug("https://host/" + word + ".git");
  EXPECT_EQ(name, "host-" + word);
  auto refused = open().project_context_path(name, "alpha");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, too_long_text(name.size()));
}

TEST_F(ContextStoreTest, RelativeHomeWorksEndToEnd) {
  // The relative home resolves against this folder, which is why the repository is looked for
  // under tmp() further down.
  ScopedCwd here(tmp());
  const Home home(fs::path("home"));
  auto store = ContextStore::open(home);
  ASSERT_TRUE(store) << store.error().message;
  auto live = store->live_context_path("scout");
  auto proj = store->project_context_path("proj", "scout");
  // error() may be read only on a failed result, so the message comes from whichever of the two
  // failed.
  ASSERT_TRUE(live && proj) << (live ? proj.error().message : live.error().message);
  write_file(*live, "live");
  write_file(*proj, "proj");
  auto l = store->commit_live("scout", "live");
  auto p = store->commit_project("proj", "proj");
  ASSERT_TRUE(l && *l) << (l ? "" : l.error().message);
  ASSERT_TRUE(p && *p) << (p ? "" : p.error().message);

  const std::string repo = (tmp() / "home" / "tracked" / ".seed.git").string();
  EXPECT_EQ(git({"-C", repo, "log", "-1", "--format=%s", "a-scout"}), "live");
  EXPECT_EQ(git({"-C", repo, "log", "-1", "--format=%s", "p-proj"}), "proj");
  // A second store on the same home finds everything in place.
  auto again = ContextStore::open(home);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->live_context_path("scout").value(), *live);
}

}  // namespace
}  // namespace mox::store::contextstore
