/*
 * Checks how a folder gets its project name. The origin remote comes first, then the name of the
 * repository's top folder, then the folder's own name; slug reduces the chosen text to lowercase
 * words joined by dashes, and an empty result becomes unnamed-project.
 */
#include "mox/store/project.hpp"

#include "git_test_support.hpp"

namespace mox::store::project {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

TEST(Slug, Rules) {
  // One final .git goes in either case, so repo.git.git keeps the other. Text through the first @
  // is dropped, as is a URL scheme. Each run of other characters, non-ASCII letters included,
  // becomes one dash, with none left at the ends.
  const std::pair<const char*, const char*> cases[] = {
      {"My Project", "my-project"},
      {"repo.git.git", "repo-git"},
      {"Repo.GIT", "repo"},
      {"\xC3\x9Cn\xC3\xAF"
       "code Name",
       "n-code-name"},
      {"a@b@c.d", "b-c-d"},
      {" -- , ! ", ""},
      {"", ""},
      {"https://alice@github.com/Team/Tool.git", "github-com-team-tool"},
      {"alice@github.com:Team/Tool.git", "github-com-team-tool"},
      {"\xE3\x80\x80 trailing! \xC2\xA0", "trailing"},
      {"x://", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(slug(in), out) << in;
}

class ProjectName : public test_support::GitTest {
 protected:
  // Keep git from finding a repository above the test folder.
  ScopedEnv ceiling_{"GIT_CEILING_DIRECTORIES", tmp().string()};
};

TEST_F(ProjectName, RemoteThenTopLevelThenFolderName) {
  const fs::path with_remote = tmp() / "checkout";
  git({"init", "-q", with_remote.string()});
  git({"-C", with_remote.string(), "remote", "add", "origin", "git@example.com:Team/Big_Tool.git"});
  fs::create_directories(with_remote / "deep" / "er");
  EXPECT_EQ(project_name(with_remote / "deep" / "er"), "example-com-team-big-tool");

  const fs::path no_remote = tmp() / "Local Repo";
  git({"init", "-q", no_remote.string()});
  fs::create_directories(no_remote / "sub");
  EXPECT_EQ(project_name(no_remote / "sub"), "local-repo");

  fs::create_directories(tmp() / "Plain_Folder");
  EXPECT_EQ(project_name(tmp() / "Plain_Folder"), "plain-folder");
  EXPECT_EQ(project_name(tmp() / "Plain_Folder" / "."), "plain-folder");
}

TEST_F(ProjectName, NothingToNameGivesUnnamed) {
  fs::create_directories(tmp() / "+++");
  EXPECT_EQ(project_name(tmp() / "+++"), "unnamed-project");
  // Unlike the single dot above, a final .. is not resolved to the folder it leads to.
  EXPECT_EQ(project_name(tmp() / ".."), "unnamed-project");
  EXPECT_EQ(project_name("/"), "unnamed-project");
  // A folder that does not exist is named all the same.
  EXPECT_EQ(project_name(tmp() / "Gone Away"), "gone-away");
}

}  // namespace
}  // namespace mox::store::project
