#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mox/platform/env.hpp"
#include "mox/store/gitrun.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/scoped.hpp"

// Shared by the git-backed store tests: a private temporary folder, git
// without the user's or the system's configuration, and variables that are
// put back after each test.
namespace mox::store::test_support {

namespace fs = std::filesystem;

using testkit::ScopedEnv;

// Runs the test from another working folder, and comes back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path saved_;
};

class GitTest : public ::testing::Test {
 protected:
  const fs::path& tmp() const { return tmp_.path(); }

  // git's trimmed standard output, for looking at what a store did.
  static std::string git(const std::vector<std::string>& args) {
    auto out = gitrun::run_git_checked(args, std::nullopt, std::nullopt);
    EXPECT_TRUE(out) << out.error().message;
    return out ? out->stdout_text() : std::string();
  }

 private:
  ScopedEnv global_config_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  testkit::TempDir tmp_{"mox-git-test"};
};

}  // namespace mox::store::test_support
