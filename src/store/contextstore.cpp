/*
 * Gives each agent and each project its own git worktree under one root and hands out the paths of
 * their context files. Opening prepares the one repository, `.seed.git`, that all the worktrees
 * share. The two path calls create a worktree on demand, whereas the commit calls expect it to
 * exist, so a path call has to come before the first commit. These four calls check their ids
 * before building a path or branch name from them.
 */
#include "mox/store/contextstore.hpp"

#include <fmt/format.h>

#include "mox/platform/folders.hpp"
#include "mox/proto/endpoint.hpp"

namespace mox::store::contextstore {
using platform::IoResult;
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;

// Endpoint ids hold no separator or dot, so they are safe as path components
// and inside branch names.
[[nodiscard]] IoResult<> check_id(std::string_view id) {
  auto valid = proto::endpoint::validate_endpoint_id(id);
  if (!valid) return platform::io_fail(IoErrorKind::InvalidInput, valid.error().to_string());
  return {};
}

}  // namespace

IoResult<ContextStore> ContextStore::open(const Home& home) { return open_at(home.tracked_dir()); }

IoResult<ContextStore> ContextStore::open_at(const fs::path& root) {
  auto store = branchstore::BranchStore::ensure_repo(root / ".seed.git");
  if (!store) return std::unexpected(store.error());
  return ContextStore(std::move(*store), root);
}

fs::path ContextStore::agent_worktree(std::string_view agent) const {
  // Only joins names. The id must have passed check_id, since an absolute right-hand side would
  // replace root_ altogether.
  return root_ / "agents" / agent;
}

fs::path ContextStore::project_worktree(std::string_view project) const {
  return root_ / "projects" / project;
}

IoResult<fs::path> ContextStore::live_context_path(std::string_view agent) const {
  if (auto ok = check_id(agent); !ok) return std::unexpected(ok.error());
  const fs::path dir = agent_worktree(agent);
  // The prefixes keep an agent and a project with the same id apart: `core` gives branches
  // `a-core` and `p-core`. git refuses by default to check out one branch in two worktrees, so a
  // shared name would make the second one fail.
  if (auto ready = store_.ensure_worktree(fmt::format("a-{}", agent), dir); !ready)
    return std::unexpected(ready.error());
  // The worktree is ready at this point, but the file itself is not created here.
  return dir / "live-context.md";
}

IoResult<fs::path> ContextStore::project_context_path(std::string_view project,
                                                      std::string_view agent) const {
  if (auto ok = check_id(project); !ok) return std::unexpected(ok.error());
  if (auto ok = check_id(agent); !ok) return std::unexpected(ok.error());
  const fs::path dir = project_worktree(project);
  if (auto ready = store_.ensure_worktree(fmt::format("p-{}", project), dir); !ready)
    return std::unexpected(ready.error());
  // Each agent has its own folder in the project's worktree, so agents of one project do not write
  // to the same file.
  const fs::path agent_dir = dir / agent;
  if (auto made = platform::folders::create_private(agent_dir); !made)
    return std::unexpected(std::move(made.error()));
  return agent_dir / "project-context.md";
}

IoResult<std::optional<std::string>> ContextStore::commit_live(std::string_view agent,
                                                               std::string_view message) const {
  if (auto ok = check_id(agent); !ok) return std::unexpected(ok.error());
  return store_.commit(agent_worktree(agent), "", message);
}

IoResult<std::optional<std::string>> ContextStore::commit_project(std::string_view project,
                                                                  std::string_view message) const {
  if (auto ok = check_id(project); !ok) return std::unexpected(ok.error());
  // The empty path stages the whole worktree, so one commit takes in the pending changes of every
  // agent in the project. The result holds no id when nothing had changed.
  return store_.commit(project_worktree(project), "", message);
}

}  // namespace mox::store::contextstore
