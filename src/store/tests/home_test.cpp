/*
 * Tests how the data folder is chosen from the environment and which path each stored file gets
 * below it. Home::from_env prefers MOX_HOME, then XDG_DATA_HOME, then HOME, and a Home built from
 * a path ignores all three. The fixture clears these variables before each of its tests and puts
 * them back afterwards, since they are shared by the whole process.
 */
#include "mox/store/home.hpp"

#include <gtest/gtest.h>

#include <array>

#include "mox/platform/env.hpp"
#include "mox/store/perch.hpp"

namespace mox::store {
namespace fs = std::filesystem;
namespace {

namespace env = platform::env;

// Saves and restores the variables that decide the home folder.
class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) saved_.emplace_back(name, env::get(name));
    for (const char* name : kNames) env::unset(name);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset must not come back as empty: an empty HOME gives a relative
      // folder, while a missing one is fatal.
      if (value)
        env::set(name, *value);
      else
        env::unset(name);
    }
  }
  static constexpr std::array kNames = {"MOX_HOME", "XDG_DATA_HOME", "HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HomeEnv, ResolvesInOrderAndFollowsChanges) {
  // Variables are added from the weakest to the strongest, so each step shows the new one taking
  // over. Empty values of the two stronger ones are skipped, and the environment is read again on
  // each call.
  env::set("HOME", "/home/x");
  EXPECT_EQ(Home::from_env().root(), fs::path("/home/x/.local/share/mox-core"));
  env::set("XDG_DATA_HOME", "");
  EXPECT_EQ(Home::from_env().root(), fs::path("/home/x/.local/share/mox-core"));
  env::set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(Home::from_env().root(), fs::path("/data/mox-core"));
  env::set("MOX_HOME", "");
  EXPECT_EQ(Home::from_env().root(), fs::path("/data/mox-core"));
  env::set("MOX_HOME", "rel/dir");
  // The value of MOX_HOME is the folder itself: no mox-core is appended and a relative path stays
  // relative.
  EXPECT_EQ(Home::from_env().root(), fs::path("rel/dir"));
  EXPECT_EQ(Home::from_env().roster_path(), fs::path("rel/dir/identity/roster.json"));
  env::set("MOX_HOME", "/h");
  EXPECT_EQ(Home::from_env(), Home(fs::path("/h")));
}

TEST(Home, EveryStoreFileHasItsPlace) {
  const Home home(fs::path("/h"));
  EXPECT_EQ(home.identity_dir(), fs::path("/h/identity"));
  EXPECT_EQ(home.owlery_dir(), fs::path("/h/owlery"));
  EXPECT_EQ(home.tracked_dir(), fs::path("/h/tracked"));
  EXPECT_EQ(home.adapters_dir(), fs::path("/h/adapters"));
  EXPECT_EQ(home.epoch_path(), fs::path("/h/identity/epoch"));
  EXPECT_EQ(home.node_key_path(), fs::path("/h/identity/node.key"));
  EXPECT_EQ(home.notifications_db_path(), fs::path("/h/identity/notifs.db"));
  EXPECT_EQ(home.roster_path(), fs::path("/h/identity/roster.json"));
  EXPECT_EQ(home.subnet_path(), fs::path("/h/identity/subnet.json"));
  EXPECT_EQ(home.visibility_path(), fs::path("/h/identity/visibility.json"));
  EXPECT_EQ(home.peer_addresses_path(), fs::path("/h/identity/peer-addrs.json"));
}

TEST(Home, TwoHomesInOneProcessKeepTheirOwnPaths) {
  const Home first(fs::path("/one")), second(fs::path("/two"));
  EXPECT_EQ(first.perch_dir("agent"), fs::path("/one/owlery/agent"));
  EXPECT_EQ(second.perch_dir("agent"), fs::path("/two/owlery/agent"));
  EXPECT_NE(first, second);
}

TEST_F(HomeEnv, NotUnicodeCountsAsUnsetAndEmptyHomeIsRelative) {
  env::set("HOME", "");
  EXPECT_EQ(Home::from_env().root(), fs::path(".local/share/mox-core"));
  // A lone 0xFF or 0xFE byte is not valid UTF-8, so both variables are passed over and the empty
  // HOME decides.
  env::set("MOX_HOME", "\xff");
  env::set("XDG_DATA_HOME", "\xfe");
  EXPECT_EQ(Home::from_env().root(), fs::path(".local/share/mox-core"));
}

TEST_F(HomeEnv, UnresolvableHomeIsFatal) {
  // This style runs the test program anew for each death test instead of only forking, which stays
  // reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Home::from_env(), "XDG_DATA_HOME or HOME must be set: HOME is not present");
  // As the last choice, HOME has nothing to fall back on, so here invalid text ends the process
  // instead of counting as unset.
  env::set("HOME", "\xff");
  EXPECT_DEATH(default_home(), "XDG_DATA_HOME or HOME must be set: HOME is not valid Unicode");
}

TEST(Home, PerchFoldersByName) {
  const Home home(fs::path("/h"));
  struct Row {
    const char* name;
    std::optional<std::string_view> parent;
    const char* folder;
  };
  // A name ending in -psyche or -w with a number is nested below its parent. Only the last suffix
  // is cut off to find that parent: a-w1-w2 goes under a-w1, not under a. A given parent replaces
  // the derived one, but it is ignored for a plain name such as agent.
  const Row rows[] = {
      {"agent", std::nullopt, "/h/owlery/agent"},
      {"agent-psyche", std::nullopt, "/h/owlery/agent/nested/agent-psyche"},
      {"agent-w3", std::nullopt, "/h/owlery/agent/nested/agent-w3"},
      {"a-w1-w2", std::nullopt, "/h/owlery/a-w1/nested/a-w1-w2"},
      {"x-psyche-w3", std::nullopt, "/h/owlery/x-psyche/nested/x-psyche-w3"},
      {"agent-psyche", "other", "/h/owlery/other/nested/agent-psyche"},
      {"agent", "other", "/h/owlery/agent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(home.perch_dir(row.name, row.parent), fs::path(row.folder));
  }
  EXPECT_EQ(home.perch_info_path("agent-psyche"),
            fs::path("/h/owlery/agent/nested/agent-psyche/info.json"));
  EXPECT_EQ(home.ready_path("agent"), fs::path("/h/owlery/agent/ready"));
  EXPECT_EQ(home.more_done_path("agent-w1"),
            fs::path("/h/owlery/agent/nested/agent-w1/.more-done"));
  // shell_dir joins the name directly to the folder it is given, so agent-psyche is not nested
  // here as it is by perch_dir.
  EXPECT_EQ(perch::shell_dir(home.owlery_dir(), "agent-psyche", "main"),
            fs::path("/h/owlery/agent-psyche/shells/main"));
}

}  // namespace
}  // namespace mox::store
