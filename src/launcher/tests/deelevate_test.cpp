/*
 * Tests how an elevated launcher finds the desktop user and starts the daemon as that user. The
 * user comes from SUDO_UID and SUDO_GID, which SudoUser sets for one test, while FakeLaunchSystem
 * supplies the elevation, the user's environment and the spawn results. Results have two layers:
 * the outer one tells whether the step failed, the inner optional whether there was a user to drop
 * to. The tests also cover the socket folder that goes with that choice and the merging of
 * environment blocks.
 */
#include "deelevate.hpp"

#include <gtest/gtest.h>

#include "fake_launch_system.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::launcher::deelevate {
using platform::process::Command;
namespace {

using platform::IoErrorKind;
using testing::FakeLaunchSystem;
using testing::os_error;
using Log = std::vector<std::string>;

// The home passed to each spawn. It has the same value as in daemon_command, so tests compare the
// whole environment to see where an entry came from.
const Pairs kOverrides = {{"MOX_HOME", "/h"}};

Command daemon_command() {
  Command command;
  command.program = "/opt/mox/mox";
  command.args = {"daemon", "run", "--detached"};
  // The PATH and SECRET values belong to the elevated caller and must not show up in a daemon
  // started as the user.
  command.env = {{"PATH", "/root/bin"}, {"MOX_HOME", "/h"}, {"SECRET", "root's"}};
  return command;
}

// The desktop user as sudo names it, for one test.
struct SudoUser {
  testkit::ScopedEnv uid;
  testkit::ScopedEnv gid;
  // An empty optional stands for a variable that is not set, which differs from one set to a bad
  // value.
  SudoUser(std::optional<std::string> u, std::optional<std::string> g)
      : uid("SUDO_UID", std::move(u)), gid("SUDO_GID", std::move(g)) {}
};

TEST(ShellUserToken, ComesFromTheSudoVariables) {
  // Without a uid there is no user, even if a gid is set, and that is not an error. A missing gid
  // takes the uid's number, so 1000 alone gives 1000:1000. Signs, leading spaces and letters are
  // errors. So is 4294967295, the 32-bit form of -1, which system calls take as "no id".
  const struct {
    std::optional<std::string> uid, gid;
    std::optional<UserToken> token;
    bool error;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {std::nullopt, "100", std::nullopt, false},
      {"1000", "1001", UserToken{1000, 1001}, false},
      {"1000", std::nullopt, UserToken{1000, 1000}, false},
      {"0", "0", UserToken{0, 0}, false},
      {"abc", "1", std::nullopt, true},
      {" 1000", "1", std::nullopt, true},
      {"1000", "-1", std::nullopt, true},
      {"4294967295", "1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SudoUser user(c.uid, c.gid);
    const auto token = shell_user_token();
    // ASSERT, because the dereference below needs a value.
    ASSERT_EQ(token.has_value(), !c.error) << c.uid.value_or("-");
    if (!c.error) {
      EXPECT_EQ(*token, c.token) << c.uid.value_or("-");
    }
  }
}

TEST(SpawnDeelevated, NoNeedOrNoUserGivesNone) {
  const struct {
    bool elevated;
    std::optional<std::string> uid;
  } cases[] = {{false, "1000"}, {true, std::nullopt}, {true, "0"}};
  for (const auto& c : cases) {
    SudoUser user(c.uid, std::nullopt);
    FakeLaunchSystem system;
    system.elevated = c.elevated;
    const auto pid = spawn_deelevated(system, daemon_command(), kOverrides);
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, std::nullopt);
    EXPECT_TRUE(system.log.empty());
  }
}

// The daemon is looked for where it was started to serve: as the desktop
// user, in that user's folder, otherwise in ours.
TEST(DaemonPipeDir, IsTheDesktopUsersFolderExactlyWhenTheDaemonRunsAsThatUser) {
  namespace local_socket = platform::local_socket;
  // An id that cannot be parsed selects our own folder here, although the same value makes the
  // launch itself fail.
  const struct {
    bool elevated;
    std::optional<std::string> uid;
    local_socket::SocketDir dir;
  } cases[] = {
      {false, "1000", local_socket::own_dir()},     {true, std::nullopt, local_socket::own_dir()},
      {true, "0", local_socket::own_dir()},         {true, "abc", local_socket::own_dir()},
      {true, "1000", local_socket::user_dir(1000)},
  };
  for (const auto& c : cases) {
    SudoUser user(c.uid, std::nullopt);
    FakeLaunchSystem system;
    system.elevated = c.elevated;
    const auto dir = daemon_pipe_dir(system);
    EXPECT_EQ(dir.path, c.dir.path) << c.elevated << " " << c.uid.value_or("-");
    // The owner is compared as well as the path, since both differ between users.
    EXPECT_EQ(dir.owner, c.dir.owner) << c.elevated << " " << c.uid.value_or("-");
  }
}

TEST(SpawnDeelevated, StartsAsTheUserWithTheUsersEnvironmentAndTheHome) {
  SudoUser user("1000", "1000");
  FakeLaunchSystem system;
  system.elevated = true;
  // The lower-case mox_home is there to show that names are matched by exact case: it stays, while
  // MOX_HOME is replaced.
  system.user_env =
      Pairs{{"HOME", "/home/u"}, {"mox_home", "/other"}, {"MOX_HOME", "/x"}, {"PATH", "/bin"}};
  system.spawn_results.push_back(555);
  const auto pid = spawn_deelevated(system, daemon_command(), kOverrides);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 555u);
  EXPECT_EQ(system.log, (Log{"as user 1000:1000 breakaway"}));
  ASSERT_EQ(system.started.size(), 1u);
  // The caller's environment stays behind; the user's own MOX_HOME is replaced at the end.
  EXPECT_EQ(
      system.started[0].env,
      (Pairs{{"HOME", "/home/u"}, {"mox_home", "/other"}, {"PATH", "/bin"}, {"MOX_HOME", "/h"}}));
  EXPECT_EQ(system.started[0].program, "/opt/mox/mox");
}

TEST(SpawnDeelevated, WithoutTheUsersEnvironmentTheHomeIsStillPassed) {
  SudoUser user("1000", "1000");
  FakeLaunchSystem system;
  system.elevated = true;
  system.spawn_results.push_back(556);
  ASSERT_TRUE(spawn_deelevated(system, daemon_command(), kOverrides));
  ASSERT_EQ(system.started.size(), 1u);
  // With user_env unset the spawn gets the overrides alone; the caller's environment is not used
  // as a substitute.
  EXPECT_EQ(system.started[0].env, kOverrides);
}

TEST(SpawnDeelevated, ARefusedSessionIsRetriedOnceInTheCallersSession) {
  // PermissionDenied and InvalidInput count as a refused breakaway and lead to one in-job attempt.
  // NotFound would fail there too, so it returns at once.
  const struct {
    IoErrorKind kind;
    bool retried;
  } cases[] = {{IoErrorKind::PermissionDenied, true},
               {IoErrorKind::InvalidInput, true},
               {IoErrorKind::NotFound, false}};
  for (const auto& c : cases) {
    SudoUser user("1000", "1000");
    FakeLaunchSystem system;
    system.elevated = true;
    system.spawn_results.push_back(platform::io_fail(c.kind, "first"));
    // Consumed only when there is a retry, so the returned message tells which attempt ended the
    // call.
    system.spawn_results.push_back(os_error(IoErrorKind::Other, "second"));
    const auto pid = spawn_deelevated(system, daemon_command(), kOverrides);
    ASSERT_FALSE(pid);
    if (c.retried) {
      EXPECT_EQ(pid.error().message, "second");
      EXPECT_EQ(system.log, (Log{"as user 1000:1000 breakaway",
                                 "stderr DEELEVATE_BREAKAWAY_DENIED: token spawn rejected "
                                 "CREATE_BREAKAWAY_FROM_JOB (0); spawning IN-JOB",
                                 "as user 1000:1000 in-job"}));
    } else {
      EXPECT_EQ(pid.error().message, "first");
      EXPECT_EQ(system.log, (Log{"as user 1000:1000 breakaway"}));
    }
  }
}

TEST(MergeEnvBlock, ReplacesByNameAndAppendsInOrder) {
  // Both old MOX_HOME entries go, A and B keep their order, and the overrides follow in their own
  // order.
  EXPECT_EQ(merge_env_block({{"A", "1"}, {"MOX_HOME", "old"}, {"B", "2"}, {"MOX_HOME", "again"}},
                            {{"MOX_HOME", "new"}, {"C", "3"}}),
            (Pairs{{"A", "1"}, {"B", "2"}, {"MOX_HOME", "new"}, {"C", "3"}}));
  // Either side may be empty: the result is then the other side unchanged.
  EXPECT_EQ(merge_env_block({}, kOverrides), kOverrides);
  EXPECT_EQ(merge_env_block({{"A", "1"}}, {}), (Pairs{{"A", "1"}}));
}

TEST(EnvOverrides, AlwaysCarryTheHome) {
  EXPECT_EQ(env_overrides(store::Home("/srv/home")), (Pairs{{"MOX_HOME", "/srv/home"}}));
}

}  // namespace
}  // namespace mox::launcher::deelevate
