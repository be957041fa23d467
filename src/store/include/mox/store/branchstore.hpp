#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mox/platform/io_error.hpp"

namespace mox::store::branchstore {

// One bare repository with one branch per owner, each checked out in a
// worktree folder of its own. Every git call is bounded to 30 s.
class BranchStore {
 public:
  // Creates the bare repository unless the folder already holds "HEAD".
  [[nodiscard]] static platform::IoResult<BranchStore> ensure_repo(
      const std::filesystem::path& repo);

  const std::filesystem::path& repo() const { return repo_; }

  [[nodiscard]] platform::IoResult<bool> branch_exists(std::string_view branch) const;
  // A new branch starts from a parentless commit of the empty tree, "seed BRANCH".
  [[nodiscard]] platform::IoResult<> ensure_branch(std::string_view branch) const;
  // Adds a worktree of `branch` at `dir` unless `dir` already holds ".git".
  [[nodiscard]] platform::IoResult<> ensure_worktree(std::string_view branch,
                                                     const std::filesystem::path& dir) const;
  // Stages `path` (everything when empty) and commits; none when nothing was staged.
  [[nodiscard]] platform::IoResult<std::optional<std::string>> commit(
      const std::filesystem::path& dir, std::string_view path, std::string_view message) const;

 private:
  explicit BranchStore(std::filesystem::path repo) : repo_(std::move(repo)) {}

  std::filesystem::path repo_;  // absolute
};

}  // namespace mox::store::branchstore
