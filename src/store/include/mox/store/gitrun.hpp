#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/platform/env.hpp"
#include "mox/platform/io_error.hpp"

// The one place that starts git: one child per call, with a fixed identity,
// no terminal, optional input bytes and a time limit.
namespace mox::store::gitrun {

// What one finished git run wrote, and how it ended.
struct GitOutput {
  std::string stdout;       // raw bytes
  std::string stderr;       // UTF-8 text; empty when git wrote invalid UTF-8
  std::optional<int> code;  // none when a signal ended git

  bool success() const { return code == 0; }
  // stdout decoded lossily and trimmed of white space: an object id, a URL, a folder.
  std::string stdout_text() const;
};

inline constexpr std::chrono::seconds kCheckedTimeout{30};

// Every commit carries this identity, whatever the user's own configuration says.
inline constexpr std::string_view kIdentityName = "mox-core";
inline constexpr std::string_view kIdentityEmail = "mox-core@mox.invalid";

// Variables that point git at a repository, index or object store of their
// own; an inherited one would send our commands elsewhere, so children never get them.
inline constexpr std::string_view kRepositoryVariables[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// The environment a git child gets: ours without the repository variables,
// with the fixed identity, no credential prompts, and none of the user's or
// the system's configuration, attributes or templates, so the bytes committed
// are the bytes written whatever the user has set up.
platform::env::Pairs git_environment(platform::env::Pairs inherited);

// Runs git with `args` as separate arguments; the exit code is the caller's to judge.
// A run past `timeout` is killed and fails as "git {arg0} timed out after {N}s".
[[nodiscard]] platform::IoResult<GitOutput> run_git(const std::vector<std::string>& args,
                                                    const std::optional<std::filesystem::path>& cwd,
                                                    const std::optional<std::string>& stdin_bytes,
                                                    std::chrono::milliseconds timeout);

// run_git with the 30 s limit; an unsuccessful exit fails as
// "git {args} failed (exit Some(N)): {stderr}".
[[nodiscard]] platform::IoResult<GitOutput> run_git_checked(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
    const std::optional<std::string>& stdin_bytes);

}  // namespace mox::store::gitrun
