// The daemon mode as the launcher starts it: this test binary is the
// current executable that the launcher runs with "daemon", "run",
// "--detached" (see daemon_entry.cpp).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "mox/launcher/daemon_start.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/platform/process.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/store/home.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"
#include "mox/wire/ipcname.hpp"

namespace mox::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::daemon::ensure_daemon;

// The daemons that serve `home`, found by their command line and environment:
// a rung may start one without telling its pid.
std::vector<pid_t> daemons_of(const store::Home& home) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const std::string arguments("\0daemon\0run\0--detached\0", 23);
  const std::string setting = "MOX_HOME=" + home.root().string() + '\0';
  std::vector<pid_t> found;
  testkit::each_process([&](pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    if (fs::read_symlink(proc + "/exe", ec) == exe &&
        testkit::proc_file(pid, "cmdline").ends_with(arguments) &&
        testkit::proc_file(pid, "environ").find(setting) != std::string::npos &&
        !testkit::process_ended(pid))
      found.push_back(pid);
  });
  return found;
}

// Kills the daemons of a home, which are not ours to reap, when the test ends,
// and removes the pipe files they leave in a shared folder, and the folder
// when it was made for them (another user's, for a daemon started as that user).
struct Started {
  const store::Home& home;
  fs::path pipe_dir;
  bool made_for_them = !fs::exists(pipe_dir);
  ~Started() {
    for (const pid_t pid : daemons_of(home)) {
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(testkit::eventually([pid] { return testkit::process_ended(pid); }));
    }
    const std::string& root = home.root().native();
    std::error_code ignored;
    for (const auto& name :
         {wire::ipcname::broker_pipe_name(root), wire::ipcname::seed_pipe_name(root),
          wire::ipcname::drive_pipe_name(root), wire::ipcname::tunnel_pipe_name(root)}) {
      fs::remove(pipe_dir / name, ignored);
      fs::remove(pipe_dir / (name + ".lock"), ignored);
    }
    if (made_for_them) fs::remove(pipe_dir, ignored);
  }
};

struct RungCase {
  std::string force;
  std::string name;
  bool runtime_dir_set;
  std::string home_name;
};

void PrintTo(const RungCase& rung, std::ostream* out) {
  *out << rung.name << (rung.runtime_dir_set ? " with" : " without") << " XDG_RUNTIME_DIR, home "
       << rung.home_name;
}

class ForcedRung : public ::testing::TestWithParam<RungCase> {};

// The rungs that a service runs start the daemon in an environment of their
// own: it must still bind its pipes where the launcher looks for them.
TEST_P(ForcedRung, StartsTheCurrentExecutableWhichComesUpAndAnswers) {
  const RungCase& rung = GetParam();
  const testkit::TempDir dir("mox-ensure");
  const store::Home home(dir.path() / rung.home_name);
  const fs::path marker = dir.path() / "marker";
  fs::create_directory(dir.path() / "run");
  testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", rung.runtime_dir_set
                                                    ? std::optional((dir.path() / "run").string())
                                                    : std::nullopt);
  // A daemon that missed its home would make the default one under HOME: here.
  testkit::ScopedEnv user_home("HOME", dir.path().string());
  testkit::ScopedEnv force("MOX_FORCE_LAUNCH_RUNG", rung.force);
  testkit::ScopedEnv mark("MOX_LAUNCH_RUNG_MARKER", marker.string());
  testkit::ScopedEnv sudo("SUDO_UID", std::nullopt);
  const Started daemons{home, platform::local_socket::default_dir()};
  ASSERT_FALSE(launcher::daemon::daemon_alive(home, platform::local_socket::own_dir()));

  ::testing::internal::CaptureStderr();
  const auto started = ensure_daemon(home);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error().message << "\n" << err;
  EXPECT_EQ(platform::text_file::read(marker).value_or("?"), rung.name);
  const auto pids = daemons_of(home);
  ASSERT_EQ(pids.size(), 1u) << err;
  const auto stat = testkit::proc_stat(pids[0]);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->ppid, ::getpid());

  // A second call finds it and starts nothing.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ensure_daemon(home));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

std::vector<RungCase> rung_cases() {
  std::vector<RungCase> cases;
  for (const bool runtime_dir_set : {false, true}) {
    // A double quote in the home's name, which only the cmd.exe line cannot carry.
    const std::string home = runtime_dir_set ? "q\"home" : "home";
    cases.push_back({"wmi", "WMI", runtime_dir_set, home});
    cases.push_back({"schtasks", "SCHTASKS", runtime_dir_set, home});
    cases.push_back({"breakaway", "BREAKAWAY", runtime_dir_set, home});
    cases.push_back({"injob", "IN_JOB", runtime_dir_set, home});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rungs, ForcedRung, ::testing::ValuesIn(rung_cases()),
                         [](const auto& info) {
                           return info.param.name +
                                  (info.param.runtime_dir_set ? "_RuntimeDir" : "_TmpDir");
                         });

// A runtime folder that is not there leaves the daemon nowhere to bind: the
// launcher says so, naming the folder, instead of waiting out its window.
TEST(MissingRuntimeFolder, EnsureDaemonNamesTheFolderAtOnceAndStartsNothing) {
  const testkit::TempDir dir("mox-ensure");
  const store::Home home(dir.path() / "home");
  const fs::path missing = dir.path() / "missing";
  testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", missing.string());
  testkit::ScopedEnv user_home("HOME", dir.path().string());
  testkit::ScopedEnv force("MOX_FORCE_LAUNCH_RUNG", "breakaway");
  testkit::ScopedEnv mark("MOX_LAUNCH_RUNG_MARKER", std::nullopt);
  testkit::ScopedEnv sudo("SUDO_UID", std::nullopt);
  const Started daemons{home, platform::local_socket::default_dir()};

  const auto start = std::chrono::steady_clock::now();
  const auto started = ensure_daemon(home);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            fmt::format("socket folder \"{}/mox\": parent \"{}\" does not exist", missing.string(),
                        missing.string()));
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_TRUE(daemons_of(home).empty());
  EXPECT_FALSE(fs::exists(missing));
}

// The daemon, started by hand all the same, says the same before it ends.
TEST(MissingRuntimeFolder, TheDaemonNamesTheFolderBeforeItEnds) {
  const testkit::TempDir dir("mox-daemon");
  const fs::path missing = dir.path() / "missing";
  platform::process::Command command;
  command.program = fs::read_symlink("/proc/self/exe").string();
  command.args = {"daemon", "run", "--detached"};
  command.env = platform::env::with_overrides(
      platform::env::snapshot(),
      {{"XDG_RUNTIME_DIR", missing.string()}, {"MOX_HOME", (dir.path() / "home").string()}});
  const auto ran = platform::process::run_bounded(std::move(command), std::nullopt, 10s);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(*ran) << "the daemon did not end";
  EXPECT_EQ((*ran)->status.code, std::optional(1));
  EXPECT_EQ((*ran)->err,
            fmt::format("daemon: socket folder \"{}/mox\": parent \"{}\" does not exist\n",
                        missing.string(), missing.string()));
}

// Why `uid` cannot run this binary, when it cannot: every folder on the way
// and the binary itself must let others through.
std::optional<std::string> why_user_cannot_run_us(uid_t uid) {
  if (::getpwuid(uid) == nullptr) return "no user " + std::to_string(uid);
  for (fs::path path = fs::read_symlink("/proc/self/exe");; path = path.parent_path()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      return path.string() + " is closed to other users";
    if (path == path.root_path()) return std::nullopt;
  }
}

// From sudo: the daemon runs as the user SUDO_UID names and serves that user's
// folder, where the launcher, still root, must look for it and be let in.
TEST(Deelevated, EnsureDaemonReachesTheDaemonItStartedAsTheSudoUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to start a daemon as another user";
  constexpr uid_t kNobody = 65534;
  if (const auto why = why_user_cannot_run_us(kNobody)) GTEST_SKIP() << "skipped: " << *why;
  const testkit::TempDir dir("mox-sudo");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const store::Home home(dir.path() / "home");
  fs::create_directory(home.root());
  ASSERT_EQ(::chown(home.root().c_str(), kNobody, kNobody), 0);
  // Root's own runtime folder, which the daemon must not be looked for in.
  fs::create_directory(dir.path() / "run");
  testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  testkit::ScopedEnv user_home("HOME", dir.path().string());
  testkit::ScopedEnv force("MOX_FORCE_LAUNCH_RUNG", std::nullopt);
  testkit::ScopedEnv mark("MOX_LAUNCH_RUNG_MARKER", std::nullopt);
  testkit::ScopedEnv uid("SUDO_UID", std::to_string(kNobody));
  testkit::ScopedEnv gid("SUDO_GID", std::to_string(kNobody));
  const Started daemons{home, platform::local_socket::user_dir(kNobody).path};

  ::testing::internal::CaptureStderr();
  const auto started = ensure_daemon(home);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error().message << "\n" << err;
  const auto pids = daemons_of(home);
  ASSERT_EQ(pids.size(), 1u) << err;
  const std::string status =
      platform::text_file::read("/proc/" + std::to_string(pids[0]) + "/status").value_or("");
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;

  // A second call finds it and starts nothing.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ensure_daemon(home));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace mox::daemon
