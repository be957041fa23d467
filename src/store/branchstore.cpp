/*
 * Keeps a bare git repository whose branches are checked out as separate worktrees, and commits
 * changes in them by running git. ensure_repo comes first and yields the store; ensure_worktree
 * then creates a missing branch and checks it out, after which commit needs only the worktree
 * folder. The ensure steps look for existing state first, so repeating them is cheap. Commands
 * that must succeed go through strict, while raw leaves the exit code to the caller.
 */
#include "mox/store/branchstore.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "mox/platform/debug_quote.hpp"
#include "mox/platform/folders.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/store/gitrun.hpp"

namespace mox::store::branchstore {
using platform::IoResult;
namespace {

namespace fs = std::filesystem;
using platform::IoError;

// git resolves a relative worktree folder against the repository, not against
// us, so every path handed to it is made absolute first.
[[nodiscard]] IoResult<fs::path> make_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return out;
}

std::string path_text(const fs::path& path) {
  return platform::text::from_utf8_lossy(path.native());
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // Links are not followed, so a dangling one still counts as an entry. A path that cannot be
  // examined counts as absent, and the creation that follows then reports the trouble.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

[[nodiscard]] IoResult<gitrun::GitOutput> strict(
    const std::vector<std::string>& args, const std::optional<fs::path>& cwd = std::nullopt,
    const std::optional<std::string>& input = std::nullopt) {
  return gitrun::run_git_checked(args, cwd, input);
}

// For commands whose nonzero exit is an answer rather than a failure, such as show-ref and diff
// --quiet. An error from here means that git could not be run to its end.
[[nodiscard]] IoResult<gitrun::GitOutput> raw(const std::vector<std::string>& args,
                                              const std::optional<fs::path>& cwd = std::nullopt) {
  return gitrun::run_git(args, cwd, std::nullopt, gitrun::kCheckedTimeout);
}

bool is_object_id(std::string_view text) {
  // 40 digits is a SHA-1 object id and 64 a SHA-256 one; git prints both in lowercase. An
  // abbreviated id fails the length test.
  return (text.size() == 40 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The id in the summary line git commit prints first, "[BRANCH ID] SUBJECT"
// or "[BRANCH (root-commit) ID] SUBJECT", whole under core.abbrev=no; none
// when the line has another shape.
std::optional<std::string> summary_commit_id(std::string_view out) {
  const std::string_view line = out.substr(0, out.find('\n'));
  if (!line.starts_with('[')) return std::nullopt;
  const std::string_view inside = line.substr(0, line.find(']'));
  // Takes what follows the last space before the first `]`. Without a space rfind gives npos, and
  // npos + 1 wraps to 0, so the whole text with its leading `[` is kept and fails the id test. A
  // branch named `a]b` ends up there too, and commit falls back to rev-parse.
  const std::string_view id = inside.substr(inside.rfind(' ') + 1);
  if (!is_object_id(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

IoResult<BranchStore> BranchStore::ensure_repo(const fs::path& repo) {
  auto abs = make_absolute(repo);
  if (!abs) return std::unexpected(abs.error());
  BranchStore store(std::move(*abs));
  // HEAD marks an initialised repository, so later calls return here without starting git.
  if (entry_exists(store.repo_ / "HEAD")) return store;
  // git init accepts an existing empty folder, so making it first lets create_private, not git,
  // decide how it is created.
  if (auto made = platform::folders::create_private(store.repo_); !made)
    return std::unexpected(made.error());
  const std::string r = path_text(store.repo_);
  if (auto init = strict({"init", "--bare", r}); !init) return std::unexpected(init.error());
  // A repository setting outranks the user's global one, so a global autocrlf cannot make git
  // convert line endings in the stored files.
  if (auto cfg = strict({"-C", r, "config", "core.autocrlf", "false"}); !cfg)
    return std::unexpected(cfg.error());
  // Only newer git knows this key; whatever happens, the store works without it.
  (void)raw({"-C", r, "config", "worktree.useRelativePaths", "true"});
  return store;
}

IoResult<bool> BranchStore::branch_exists(std::string_view branch) const {
  // With --verify the full ref name must match, so a tag of the same name does not count. A
  // nonzero exit reads as false, whatever its cause.
  auto out = raw({"-C", path_text(repo_), "show-ref", "--verify", "--quiet",
                  fmt::format("refs/heads/{}", branch)});
  if (!out) return std::unexpected(out.error());
  return out->success();
}

IoResult<> BranchStore::ensure_branch(std::string_view branch) const {
  auto exists = branch_exists(branch);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  const std::string r = path_text(repo_);
  // Builds a first commit without any worktree: mktree with empty input writes an empty tree,
  // commit-tree wraps it in a commit without a parent, and the branch is pointed at that. worktree
  // add then has a commit to check out.
  auto tree = strict({"-C", r, "mktree"}, std::nullopt, std::string());
  if (!tree) return std::unexpected(tree.error());
  auto seed =
      strict({"-C", r, "commit-tree", tree->stdout_text(), "-m", fmt::format("seed {}", branch)});
  if (!seed) return std::unexpected(seed.error());
  if (auto made = strict({"-C", r, "branch", std::string(branch), seed->stdout_text()}); !made)
    return std::unexpected(made.error());
  return {};
}

IoResult<> BranchStore::ensure_worktree(std::string_view branch, const fs::path& dir) const {
  // A linked worktree holds a `.git` file. Finding one ends the call before the branch is looked
  // at, so a folder checked out on another branch stays as it is.
  if (entry_exists(dir / ".git")) return {};
  auto abs = make_absolute(dir);
  if (!abs) return std::unexpected(abs.error());
  if (auto made = ensure_branch(branch); !made) return made;
  // Only the parent is made here; git worktree add creates the last folder itself.
  if (abs->has_parent_path())
    if (auto made = platform::folders::create_private(abs->parent_path()); !made) return made;
  auto added =
      strict({"-C", path_text(repo_), "worktree", "add", path_text(*abs), std::string(branch)});
  if (!added) return std::unexpected(added.error());
  return {};
}

IoResult<std::optional<std::string>> BranchStore::commit(const fs::path& dir, std::string_view path,
                                                         std::string_view message) const {
  // An empty path stages everything in the worktree. The `--` keeps a path that begins with a dash
  // from being read as an option.
  if (auto added = strict({"add", "--", path.empty() ? std::string(".") : std::string(path)}, dir);
      !added)
    return std::unexpected(added.error());
  // Every git run is a process start, the bulk of a commit's cost: the
  // commit itself tells whether anything was staged and names the new id.
  const std::vector<std::string> commit_args{"-c", "core.abbrev=no", "commit", "-m",
                                             std::string(message)};
  auto done = raw(commit_args, dir);
  if (!done) return std::unexpected(done.error());
  if (!done->success()) {
    // It also fails when nothing was staged, which is no failure here.
    auto staged = raw({"diff", "--cached", "--quiet"}, dir);
    if (!staged) return std::unexpected(staged.error());
    // Exit 0 means the index equals HEAD, so there was nothing to commit and the result holds no
    // id. Otherwise staged changes remain, and the error reports the output of the commit, not of
    // this diff.
    if (staged->code == 0) return std::optional<std::string>{};
    return platform::io_fail(
        platform::IoErrorKind::Other,
        fmt::format("git {} failed (exit {}): {}", fmt::join(commit_args, " "),
                    platform::debug_exit_code(done->code), platform::text::trim(done->stderr)));
  }
  if (auto id = summary_commit_id(done->stdout)) return std::optional<std::string>{std::move(*id)};
  // Reached only after a successful commit whose summary line gave no full id; HEAD then names the
  // new commit, at the price of one more process.
  auto head = strict({"rev-parse", "HEAD"}, dir);
  if (!head) return std::unexpected(head.error());
  return std::optional<std::string>{head->stdout_text()};
}

}  // namespace mox::store::branchstore
