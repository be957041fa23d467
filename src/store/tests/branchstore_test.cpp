/*
 * Runs the branch store against real git in a temporary folder: a bare repository, branches that
 * start from an empty seed commit, worktrees for those branches, and commits made in them.
 * Outcomes are mostly checked by asking git directly through the git() helper, so the store's
 * answers are not taken on their own word. Where the number of git runs matters, log_git_calls()
 * puts a logging wrapper first on PATH and the test compares the log. Further tests put
 * environment variables, hooks and user configuration in the way and expect the same commits.
 */
#include "mox/store/branchstore.hpp"

#include <fmt/format.h>

#include "git_test_support.hpp"
#include "mox/platform/process.hpp"
#include "mox/platform/program_search.hpp"

namespace mox::store::branchstore {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using testkit::read_file;
using testkit::write_file;

// The id git gives to a tree without entries in a SHA-1 repository.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

class BranchStoreTest : public test_support::GitTest {
 protected:
  fs::path repo() const { return tmp() / "seed.git"; }
  std::string r() const { return repo().string(); }

  BranchStore open() {
    auto store = BranchStore::ensure_repo(repo());
    EXPECT_TRUE(store) << store.error().message;
    return std::move(*store);
  }

  // From here on git goes through a wrapper that logs each call's arguments
  // and refuses the relative-paths setting, as an older git would.
  void log_git_calls() {
    // The real git is found before PATH changes and its full path goes into the wrapper; a plain
    // name there would find the wrapper again and loop.
    const auto real =
        platform::program_search::find_in_path("git", platform::env::get("PATH").value_or(""));
    ASSERT_TRUE(real);
    fs::create_directories(tmp() / "bin");
    // In the script, $* joins the arguments into one log line for each call, while "$@" passes
    // them on with their boundaries intact. A call naming the refused setting is logged first and
    // then exits with 1, so it never reaches the real git.
    write_file(tmp() / "bin" / "git",
               "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_path().string() +
                   "'\ncase \"$*\" in *worktree.useRelativePaths*) exit 1 ;; esac\n"
                   "exec '" +
                   real->string() + "' \"$@\"\n");
    fs::permissions(tmp() / "bin" / "git", fs::perms::owner_all);
    // The log exists from the start, so calls() can read it even when no git has run.
    write_file(log_path(), "");
    // Kept in a member, because a local ScopedEnv would end with this function and the tests need
    // the changed PATH afterwards.
    path_.emplace("PATH", (tmp() / "bin").string() + ":" + platform::env::get("PATH").value_or(""));
  }
  fs::path log_path() const { return tmp() / "git.log"; }
  std::string calls() const { return read_file(log_path()); }

  std::optional<ScopedEnv> path_;
};

TEST_F(BranchStoreTest, CreatesBareRepositoryOnceAndTrustsAnyHead) {
  log_git_calls();
  BranchStore store = open();  // the wrapper refuses worktree.useRelativePaths: still fine
  EXPECT_EQ(store.repo(), repo());
  EXPECT_EQ(git({"-C", repo().string(), "rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git({"-C", repo().string(), "config", "core.autocrlf"}), "false");
  EXPECT_NE(calls().find("worktree.useRelativePaths"), std::string::npos);

  // From here no git may run at all. Reopening finds the repository in place, and for the stray
  // folder a HEAD file is enough, whatever it contains.
  write_file(log_path(), "");
  open();
  write_file(tmp() / "stray" / "HEAD", "not a repository");
  EXPECT_TRUE(BranchStore::ensure_repo(tmp() / "stray"));
  EXPECT_EQ(calls(), "");
}

TEST_F(BranchStoreTest, SeedCommitHasNoParentTheEmptyTreeAndTheFixedIdentity) {
  BranchStore store = open();
  EXPECT_EQ(store.branch_exists("a-scout").value(), false);
  ASSERT_TRUE(store.ensure_branch("a-scout"));
  EXPECT_EQ(store.branch_exists("a-scout").value(), true);
  EXPECT_EQ(git({"-C", r(), "rev-list", "--count", "a-scout"}), "1");
  // %P lists the parents, so the empty brackets show there are none; %T is the tree, followed by
  // the subject and the author and committer identities.
  EXPECT_EQ(git({"-C", r(), "log", "-1", "--format=[%P] %T %s|%an <%ae>|%cn <%ce>", "a-scout"}),
            std::string("[] ") + kEmptyTree +
                " seed a-scout|mox-core <mox-core@mox.invalid>|mox-core <mox-core@mox.invalid>");

  // For a branch that exists, the single probe is the whole cost.
  log_git_calls();
  ASSERT_TRUE(store.ensure_branch("a-scout"));
  EXPECT_EQ(calls(), "-C " + r() + " show-ref --verify --quiet refs/heads/a-scout\n");
}

TEST_F(BranchStoreTest, CommitsStageEverythingAndRepeatsGiveNone) {
  BranchStore store = open();
  const fs::path dir = tmp() / "agents" / "scout";
  // No ensure_branch call comes first: adding the worktree also creates and seeds its branch.
  ASSERT_TRUE(store.ensure_worktree("a-scout", dir));
  EXPECT_EQ(git({"-C", dir.string(), "rev-parse", "--abbrev-ref", "HEAD"}), "a-scout");

  write_file(dir / "old.md", "one");
  // The result has two layers: an error if git failed, otherwise an optional id that is empty when
  // there was nothing to commit.
  auto first = store.commit(dir, "", "first");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, git({"-C", r(), "rev-parse", "a-scout"}));
  EXPECT_EQ(store.commit(dir, "", "again").value(), std::nullopt);
  // The seed and the first commit; the repeat added none.
  EXPECT_EQ(git({"-C", r(), "rev-list", "--count", "a-scout"}), "2");

  fs::remove(dir / "old.md");
  write_file(dir / "sub" / "new.md", "two");
  // The empty path stages the whole worktree, so the deletion and the new nested file both end up
  // in one commit.
  auto second = store.commit(dir, "", "second");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(git({"-C", dir.string(), "show", "--name-status", "--format=%s|%an", "HEAD"}),
            "second|mox-core\n\nD\told.md\nA\tsub/new.md");
}

TEST_F(BranchStoreTest, ACommitCostsTwoGitRunsAndARefusedOneIsAnError) {
  BranchStore store = open();
  const fs::path dir = tmp() / "agents" / "scout";
  ASSERT_TRUE(store.ensure_worktree("a-scout", dir));
  // Logging starts after the setup, so the log holds just the runs of commit().
  log_git_calls();
  write_file(dir / "note.md", "one");
  auto id = store.commit(dir, "note.md", "first");
  ASSERT_TRUE(id && *id) << (id ? "" : id.error().message);
  // One run stages and one commits, with no third run to ask for the new id. core.abbrev=no makes
  // git print ids in full, and the returned id must equal the one from rev-parse.
  EXPECT_EQ(calls(), "add -- note.md\n-c core.abbrev=no commit -m first\n");
  EXPECT_EQ(**id, git({"-C", r(), "rev-parse", "a-scout"}));

  // Something staged that git still refuses to commit.
  write_file(repo() / "hooks" / "pre-commit", "#!/bin/sh\necho refused by hook >&2\nexit 1\n");
  // Git skips hooks that are not executable. Worktrees use the hooks of the repository they belong
  // to, so this one acts on the commit below.
  fs::permissions(repo() / "hooks" / "pre-commit", fs::perms::owner_all);
  write_file(dir / "note.md", "two");
  // Git commit exits with 1 both when a hook refuses and when nothing is staged, so the exit code
  // alone cannot tell them apart. This case must be an error and not an empty id.
  auto refused = store.commit(dir, "", "second");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "git -c core.abbrev=no commit -m second failed (exit Some(1)): refused by hook");
  EXPECT_EQ(git({"-C", r(), "rev-list", "--count", "a-scout"}), "2");
}

TEST_F(BranchStoreTest, ExistingWorktreeFolderIsLeftAlone) {
  BranchStore store = open();
  const fs::path dir = tmp() / "w";
  ASSERT_TRUE(store.ensure_worktree("a-one", dir));
  log_git_calls();
  // The folder's existence alone decides: the branch asked for is neither compared with the one
  // checked out nor created.
  ASSERT_TRUE(store.ensure_worktree("a-other", dir));
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(store.branch_exists("a-other").value(), false);
}

TEST_F(BranchStoreTest, InheritedRepositoryVariablesReachNothing) {
  const fs::path other = tmp() / "other";
  git({"init", "-q", other.string()});
  write_file(other / "f", "x");
  git({"-C", other.string(), "add", "f"});
  git({"-C", other.string(), "commit", "-q", "-m", "theirs"});
  const std::string before = git({"-C", other.string(), "for-each-ref"});

  // Git prefers these variables to the folder it is run in. If the store passed them on, its work
  // would land in the other repository, whose refs and status are compared afterwards.
  ScopedEnv dir("GIT_DIR", (other / ".git").string());
  ScopedEnv work("GIT_WORK_TREE", other.string());
  ScopedEnv index("GIT_INDEX_FILE", (other / ".git" / "index").string());
  BranchStore store = open();
  const fs::path wt = tmp() / "agents" / "x";
  ASSERT_TRUE(store.ensure_worktree("a-x", wt));
  write_file(wt / "note.md", "mine");
  auto id = store.commit(wt, "", "mine");
  ASSERT_TRUE(id && *id) << (id ? "" : id.error().message);

  EXPECT_EQ(git({"-C", other.string(), "for-each-ref"}), before);
  EXPECT_EQ(git({"-C", other.string(), "status", "--porcelain"}), "");
  EXPECT_EQ(git({"-C", r(), "log", "-1", "--format=%s", "a-x"}), "mine");
}

TEST_F(BranchStoreTest, RelativePathsAreResolvedAgainstOurFolder) {
  ScopedCwd here(tmp());
  auto store = BranchStore::ensure_repo("rel/.seed.git");
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE(store->repo().is_absolute());
  ASSERT_TRUE(store->ensure_worktree("a-rel", "rel/agents/rel"));
  EXPECT_TRUE(fs::exists(tmp() / "rel" / "agents" / "rel" / ".git"));
  // Where the worktree would end up if git, run with -C in the repository, got the relative path
  // as it was given.
  EXPECT_FALSE(fs::exists(tmp() / "rel" / ".seed.git" / "rel"));
  write_file("rel/agents/rel/live.md", "x");
  auto id = store->commit("rel/agents/rel", "", "rel");
  ASSERT_TRUE(id && *id) << (id ? "" : id.error().message);
}

TEST_F(BranchStoreTest, GitRefusalsCarryTheRunnerText) {
  BranchStore store = open();
  // Git allows no two dots in a row in a branch name. The refusal comes from git itself, whose
  // exit code for fatal errors is 128, and the message keeps both the command and git's own text.
  auto bad = store.ensure_branch("bad..name");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("git -C " + r() + " branch bad..name "))
      << bad.error().message;
  EXPECT_NE(bad.error().message.find(" failed (exit Some(128)): fatal: "), std::string::npos);
}

// Settings a user may have that would change or refuse the store's commits.
// Each is applied through a global configuration of its own (or the default
// place of the user's attributes); the store's commit is made all the same
// and keeps the bytes as written.
TEST_F(BranchStoreTest, TheUsersGitSettingsChangeNothing) {
  // Returns the folder so that the call can directly give the value for hooksPath.
  const auto refusing_hook = [&](const fs::path& hooks, const char* hook) {
    write_file(hooks / hook, "#!/bin/sh\nexit 1\n");
    fs::permissions(hooks / hook, fs::perms::owner_all);
    return hooks;
  };
  const fs::path pre_commit = refusing_hook(tmp() / "pre-commit-hooks", "pre-commit");
  const fs::path post_checkout = refusing_hook(tmp() / "post-checkout-hooks", "post-checkout");
  // Git copies a template's files into each repository it initialises, so this hook would become
  // the repository's own.
  const fs::path template_dir = tmp() / "template";
  refusing_hook(template_dir / "hooks", "pre-commit");
  // With text=auto git stores CRLF line ends as LF, which would change the bytes of the note
  // written below.
  write_file(tmp() / "text-auto", "* text=auto\n");
  // Git reads this place under XDG_CONFIG_HOME when core.attributesFile is not set, so its case
  // needs no configuration text.
  write_file(tmp() / "xdg" / "git" / "attributes", "* text=auto\n");
  write_file(tmp() / "refusing-filter", "* filter=refuse\n");
  const struct {
    const char* name;
    std::string config;
    std::optional<std::string> xdg_config_home;
  } cases[] = {
      {"signing", "[commit]\n\tgpgsign = true\n[user]\n\tsigningkey = nobody\n", {}},
      {"pre-commit hook", "[core]\n\thooksPath = " + pre_commit.string() + "\n", {}},
      {"post-checkout hook", "[core]\n\thooksPath = " + post_checkout.string() + "\n", {}},
      {"template", "[init]\n\ttemplateDir = " + template_dir.string() + "\n", {}},
      {"attributes file",
       "[core]\n\tattributesFile = " + (tmp() / "text-auto").string() + "\n",
       {}},
      {"user attributes", "", (tmp() / "xdg").string()},
      {"required clean filter",
       "[core]\n\tattributesFile = " + (tmp() / "refusing-filter").string() +
           "\n[filter \"refuse\"]\n\tclean = false\n\trequired = true\n",
       {}},
  };
  // The configuration is in force before ensure_repo, since creating the repository already reads
  // the template setting. A failed ASSERT leaves only this lambda, so the loop goes on to the next
  // case.
  const auto commit_under = [&](const fs::path& config, const fs::path& repo, const fs::path& dir) {
    ScopedEnv global("GIT_CONFIG_GLOBAL", config.string());
    auto store = BranchStore::ensure_repo(repo);
    ASSERT_TRUE(store) << store.error().message;
    auto added = store->ensure_worktree("a-x", dir);
    ASSERT_TRUE(added) << added.error().message;
    write_file(dir / "live.md", "one\r\ntwo\r\n");
    auto id = store->commit(dir, "live.md", "note");
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(*id);
    // The CRLF in the middle is what the check rests on; git() returns output without its final
    // line end, so the last one is absent here.
    EXPECT_EQ(git({"-C", dir.string(), "cat-file", "blob", **id + ":live.md"}), "one\r\ntwo");
    EXPECT_EQ(git({"-C", dir.string(), "status", "--porcelain"}), "");
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own configuration, repository and worktree. An existing repository or
    // worktree would be left as it is, and the setting would have no part in creating it.
    const fs::path config = tmp() / fmt::format("config-{}", n);
    write_file(config, c.config);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config_home);
    commit_under(config, tmp() / fmt::format("repo-{}.git", n), tmp() / fmt::format("wt-{}", n));
    ++n;
  }
}

}  // namespace
}  // namespace mox::store::branchstore
