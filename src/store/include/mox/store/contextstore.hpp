#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mox/platform/io_error.hpp"
#include "mox/store/branchstore.hpp"
#include "mox/store/home.hpp"

namespace mox::store::contextstore {

// The agents' live context and their per-project context, each owner's notes
// in a worktree of one shared bare repository. It names the note files and
// commits them; writing them is the caller's business.
//
//   ROOT/.seed.git                                  the repository
//   ROOT/agents/AGENT/live-context.md               branch a-AGENT
//   ROOT/projects/PROJECT/AGENT/project-context.md  branch p-PROJECT
class ContextStore {
 public:
  // Rooted at the home's "tracked" folder.
  [[nodiscard]] static platform::IoResult<ContextStore> open(const Home& home);
  [[nodiscard]] static platform::IoResult<ContextStore> open_at(const std::filesystem::path& root);

  const branchstore::BranchStore& store() const { return store_; }
  const std::filesystem::path& root() const { return root_; }

  // Every id is checked as an endpoint id first; a bad one is an
  // invalid-input error and touches nothing.
  [[nodiscard]] platform::IoResult<std::filesystem::path> live_context_path(
      std::string_view agent) const;
  [[nodiscard]] platform::IoResult<std::filesystem::path> project_context_path(
      std::string_view project, std::string_view agent) const;

  // Commit everything changed in the owner's worktree; none when nothing changed.
  [[nodiscard]] platform::IoResult<std::optional<std::string>> commit_live(
      std::string_view agent, std::string_view message) const;
  [[nodiscard]] platform::IoResult<std::optional<std::string>> commit_project(
      std::string_view project, std::string_view message) const;

 private:
  ContextStore(branchstore::BranchStore store, std::filesystem::path root)
      : store_(std::move(store)), root_(std::move(root)) {}

  std::filesystem::path agent_worktree(std::string_view agent) const;
  std::filesystem::path project_worktree(std::string_view project) const;

  branchstore::BranchStore store_;
  std::filesystem::path root_;
};

}  // namespace mox::store::contextstore
