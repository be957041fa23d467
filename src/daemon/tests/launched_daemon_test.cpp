// The daemon mode as the launcher starts it: this test binary is the
// current executable that the launcher runs with "daemon", "run",
// "--detached" (see test_main.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mox/launcher/daemon_start.hpp"
#include "mox/store/home.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::daemon {
namespace {

namespace fs = std::filesystem;
using launcher::daemon::daemon_alive;
using launcher::daemon::ensure_daemon;

// Kills the started daemon, which is not ours to reap, when the test ends.
struct Started {
  pid_t pid = 0;
  ~Started() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(testkit::eventually([this] { return testkit::process_ended(pid); }));
  }
};

// The pid in the launcher's "DAEMON_LAUNCH_VIA_...: pid N" line.
pid_t launched_pid(const std::string& err) {
  const auto at = err.find(": pid ");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::stoi(err.substr(at + 6)));
}

TEST(EnsureDaemon, StartsTheCurrentExecutableWhichComesUpAndAnswers) {
  const testkit::TempDir dir("mox-ensure");
  const store::Home home(dir.path() / "home");
  testkit::ScopedEnv force("MOX_FORCE_LAUNCH_RUNG", std::nullopt);
  testkit::ScopedEnv mark("MOX_LAUNCH_RUNG_MARKER", std::nullopt);
  testkit::ScopedEnv sudo("SUDO_UID", std::nullopt);
  ASSERT_FALSE(daemon_alive(home));

  ::testing::internal::CaptureStderr();
  const auto started = ensure_daemon(home);
  const std::string err = ::testing::internal::GetCapturedStderr();
  Started daemon{launched_pid(err)};
  ASSERT_TRUE(started) << started.error().message << "\n" << err;
  ASSERT_GT(daemon.pid, 0) << err;
  EXPECT_TRUE(daemon_alive(home));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon.pid) + "/exe"),
            fs::read_symlink("/proc/self/exe"));
  const auto stat = testkit::proc_stat(daemon.pid);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->ppid, ::getpid());

  // A second call finds it and starts nothing.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ensure_daemon(home));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace mox::daemon
