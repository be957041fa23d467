#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mox/platform/env.hpp"
#include "mox/store/gitrun.hpp"

// Shared by the git-backed store tests: a private temporary folder, git
// without the user's or the system's configuration, and variables that are
// put back after each test.
namespace mox::store::test_support {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(platform::env::get(name_)) {
    assign(value);
  }
  ~ScopedEnv() { assign(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void assign(const std::optional<std::string>& value) {
    if (value)
      platform::env::set(name_, *value);
    else
      platform::env::unset(name_);
  }
  std::string name_;
  std::optional<std::string> saved_;
};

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
  GitTest() {
    std::string pattern = (fs::temp_directory_path() / "mox-git-test-XXXXXX").string();
    tmp_ = fs::path(::mkdtemp(pattern.data()));
  }
  ~GitTest() override { fs::remove_all(tmp_); }

  const fs::path& tmp() const { return tmp_; }

  // git's trimmed standard output, for looking at what a store did.
  static std::string git(const std::vector<std::string>& args) {
    auto out = gitrun::run_git_checked(args, std::nullopt, std::nullopt);
    EXPECT_TRUE(out) << out.error().message;
    return out ? out->stdout_text() : std::string();
  }

  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  ScopedEnv global_config_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  fs::path tmp_;
};

}  // namespace mox::store::test_support
