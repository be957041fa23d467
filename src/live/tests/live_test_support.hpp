#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mox/store/gitrun.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/temp_home.hpp"

// What the live tests share: a private home, git without the user's or the
// system's configuration, and a look at files and branches.
namespace mox::live::test_support {

namespace fs = std::filesystem;

using testkit::read_file;
using testkit::write_file;

class LiveTest : public ::testing::Test {
 protected:
  const store::Home& home() const { return home_; }
  const fs::path& drops() const { return drops_.path(); }
  fs::path repo() const { return home_.tracked_dir() / ".seed.git"; }

  // git's trimmed standard output in the context store's repository.
  std::string git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", repo().string()});
    auto out = store::gitrun::run_git_checked(args, std::nullopt, std::nullopt);
    EXPECT_TRUE(out) << out.error().message;
    return out ? out->stdout_text() : std::string();
  }

  // The subjects on a branch, newest first, its seed commit left out.
  std::vector<std::string> commits(const std::string& branch) const {
    std::vector<std::string> subjects;
    std::string log = git({"log", "--format=%s", branch});
    for (std::size_t start = 0; start < log.size();) {
      const auto end = std::min(log.find('\n', start), log.size());
      subjects.push_back(log.substr(start, end - start));
      start = end + 1;
    }
    if (!subjects.empty()) subjects.pop_back();
    return subjects;
  }

 private:
  testkit::ScopedEnv global_config_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  testkit::ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  testkit::TempHome home_;
  testkit::TempDir drops_{"mox-drops"};
};

}  // namespace mox::live::test_support
