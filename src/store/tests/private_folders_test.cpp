// A home the store makes for itself, and every folder it makes in it, is
// open to its owner only: spools, perch records and the context repository
// are nobody else's to read. A folder the user made stays as it was made.
#include <gtest/gtest.h>

#include <functional>

#include "git_test_support.hpp"
#include "identity_test_support.hpp"
#include "mox/store/agent_registry.hpp"
#include "mox/store/contextstore.hpp"
#include "mox/store/history.hpp"
#include "mox/store/notifications.hpp"
#include "mox/store/perch.hpp"
#include "mox/store/roster.hpp"
#include "mox/store/shellinfo.hpp"
#include "mox/store/spool.hpp"

namespace mox::store {
namespace fs = std::filesystem;
namespace {

using identity_test_support::mode_of;

class PrivateFolders : public test_support::GitTest {
 protected:
  // Where the default home lies below a data folder that does not exist yet.
  Home fresh_home(std::string_view name) const { return Home(tmp() / name / "mox-core"); }
};

TEST_F(PrivateFolders, AHomeAndTheFoldersMadeInItAreTheOwnersOnly) {
  struct Writer {
    std::string_view name;
    std::function<bool(const Home&)> write;
    fs::path deepest;  // below the home
  };
  const Writer writers[] = {
      {"spool",
       [](const Home& h) { return spool::enqueue(h.perch_dir("a"), "b", "hi").has_value(); },
       "owlery/a"},
      {"agent registry",
       [](const Home& h) { return agent_registry::open(h.owlery_dir()).has_value(); }, "owlery"},
      {"notifications",
       [](const Home& h) { return notifications::NotifStore::open(h).has_value(); }, "identity"},
      {"roster", [](const Home& h) { return roster::RosterStore{}.save(h).has_value(); },
       "identity"},
      {"shell record",
       [](const Home& h) {
         return shellinfo::write_shell(perch::shell_dir(h.owlery_dir(), "a", "s"), {}).has_value();
       },
       "owlery/a/shells/s"},
      {"digest",
       [](const Home& h) {
         return history::append_line(h.perch_dir("a"), "digest.log", "x").has_value();
       },
       "owlery/a"},
      {"context",
       [](const Home& h) {
         auto store = contextstore::ContextStore::open(h);
         return store && store->live_context_path("a").has_value();
       },
       "tracked"},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    const Home home = fresh_home(writer.name);
    ASSERT_TRUE(writer.write(home));
    EXPECT_EQ(mode_of(home.root().parent_path()), 0700u);
    fs::path folder = home.root();
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const auto& part : writer.deepest) EXPECT_EQ(mode_of(folder /= part), 0700u) << folder;
  }
}

TEST_F(PrivateFolders, AFolderTheUserMadeStaysAsItWasMade) {
  const Home home = fresh_home("own");
  fs::create_directories(home.root());
  fs::permissions(home.root(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  ASSERT_TRUE(spool::enqueue(home.perch_dir("a"), "b", "hi"));
  EXPECT_EQ(mode_of(home.root()), 0755u);
  EXPECT_EQ(mode_of(home.owlery_dir()), 0700u);
}

}  // namespace
}  // namespace mox::store
