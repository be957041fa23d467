// The launch paths as this machine runs them: every process started here is
// real, found through /proc, and killed at the end of its test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "daemon_start_steps.hpp"
#include "deelevate.hpp"
#include "ladder_rungs.hpp"
#include "mox/launcher/daemon_start.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"
#include "mox/wire/ipcname.hpp"

namespace mox::launcher::daemon {
using platform::IoResult;
using platform::process::Command;
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The pid a started shell wrote to `file` before it became `sleep`.
pid_t pid_written_to(const fs::path& file) {
  std::optional<std::uint64_t> pid;
  // The shell may not have run yet. A missing file and one without a number both leave `pid` empty
  // and lead to another try.
  EXPECT_TRUE(testkit::eventually([&] {
    const auto text = platform::text_file::read(file);
    pid = text ? platform::text::parse_u64(platform::text::trim(*text)) : std::nullopt;
    return pid.has_value();
  }));
  // Zero means that the wait ran out without a pid; the caller asserts that the value is positive.
  return static_cast<pid_t>(pid.value_or(0));
}

// The pid is written to a `.part` file and then renamed, so a reader finds either no file or a
// whole number. The `exec` keeps the shell's pid, which makes the number written the pid of the
// sleep as well.
Command sleeper_writing_pid_to(const fs::path& file) {
  Command command;
  command.program = "/bin/sh";
  const std::string partial = file.string() + ".part";
  command.args = {"-c", "echo $$ > '" + partial + "' && mv '" + partial + "' '" + file.string() +
                            "' && exec sleep 30"};
  command.env = platform::env::snapshot();
  return command;
}

// The signals 1 to 31 of a mask line of /proc/PID/status. (glibc's
// posix_spawn leaves its two internal real-time signals ignored in every child.)
std::uint64_t standard_signals(const std::string& status, const std::string& field) {
  // The leading newline ties the match to the start of a line. The 3 added below skips that
  // newline, the colon and the tab: for "SigBlk" the digits begin 9 characters after `at`.
  const auto at = status.find("\n" + field + ":\t");
  // A missing field counts as every signal set, so the comparisons with zero fail instead of
  // passing by accident.
  if (at == std::string::npos) return ~0ull;
  // Signal n is bit n-1 of the mask, so SIGINT, signal 2, is 0x2, and 0x7fffffff keeps signals 1
  // to 31.
  return std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16) & 0x7fffffffull;
}

// What one rung is expected to do. `force` is the value that selects it, `name` its spelling in
// the marker file and on stderr; a rung that does not report a pid must return 0.
struct RungCase {
  std::string force;
  std::string name;
  bool reports_pid;
  bool own_session;  // else a process group of its own in ours
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const RungCase& rung, std::ostream* out) { *out << rung.name; }

class ForcedRung : public ::testing::TestWithParam<RungCase> {};

// Forces one rung through the environment, launches a sleep with it, and then compares what the
// ladder returned, printed and wrote to the marker with what /proc says about the real process.
TEST_P(ForcedRung, StartsAProcessOutsideOurTreeAsTheRungPromises) {
  const RungCase& rung = GetParam();
  const testkit::TempDir dir("mox-rung");
  const store::Home home(dir.path() / "home");
  const fs::path marker = dir.path() / "marker";
  const fs::path pid_file = dir.path() / "pid";
  // Both variables must be set before the ladder runs: the first picks the rung, the second names
  // the file in which the rung's name is expected afterwards.
  testkit::ScopedEnv force("MOX_FORCE_LAUNCH_RUNG", rung.force);
  testkit::ScopedEnv mark("MOX_LAUNCH_RUNG_MARKER", marker.string());
  const auto system = system_launch(home);

  ::testing::internal::CaptureStderr();
  const auto reported = launch_with_ladder(*system, sleeper_writing_pid_to(pid_file));
  // The capture ends before the assertion below, which returns from the test on failure and would
  // otherwise leave stderr captured for the tests that follow.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reported) << reported.error().message;

  // Takes charge of the process before the remaining assertions, so that an early return still
  // leaves it to be killed.
  testkit::KilledAtEnd started{pid_written_to(pid_file)};
  ASSERT_GT(started.pid, 0);
  EXPECT_EQ(*reported, rung.reports_pid ? static_cast<std::uint32_t>(started.pid) : 0u);
  const auto stat = testkit::proc_stat(started.pid);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->ppid, ::getpid());
  if (rung.own_session) {
    // A session leader's session id equals its own pid.
    EXPECT_EQ(stat->session, started.pid);
  } else {
    // The in-job process shares our session, but it leads its own process group, so a signal sent
    // to our group, such as Ctrl-C from the terminal, does not reach it.
    EXPECT_EQ(stat->session, ::getsid(0));
    EXPECT_EQ(stat->pgrp, started.pid);
  }
  // Nothing of ours is left in it: every signal at its default, none blocked.
  std::string status;
  // The pid file is written before the `exec`, so the status may still be that of the shell; the
  // masks are compared once the name has changed to sleep.
  EXPECT_TRUE(testkit::eventually([&] {
    status =
        platform::text_file::read("/proc/" + std::to_string(started.pid) + "/status").value_or("");
    return status.find("Name:\tsleep") != std::string::npos;
  }));
  EXPECT_EQ(standard_signals(status, "SigBlk"), 0u) << status;
  EXPECT_EQ(standard_signals(status, "SigIgn"), 0u) << status;
  EXPECT_EQ(platform::text_file::read(marker).value_or("?"), rung.name);
  // The pid printed is the reported one, so the SCHTASKS rung is expected to print "pid 0" even
  // though a process was started.
  std::string expected =
      "DAEMON_LAUNCH_VIA_" + rung.name + ": pid " + std::to_string(*reported) + "\n";
  if (rung.name == "IN_JOB")
    expected +=
        "DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped if the "
        "launching terminal/tab closes)\n";
  EXPECT_EQ(err, expected);
  // The one-shot task is gone once it has run.
  EXPECT_EQ(testkit::entries_in(home.root() / "scheduled-tasks"), 0u);
}

// SCHTASKS is the rung without a pid and IN_JOB the one without a session of its own. The last
// argument names each test after its rung; the names use only letters and underscores, as
// GoogleTest demands letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(Rungs, ForcedRung,
                         ::testing::Values(RungCase{"wmi", "WMI", true, true},
                                           RungCase{"schtasks", "SCHTASKS", false, true},
                                           RungCase{"breakaway", "BREAKAWAY", true, true},
                                           RungCase{"injob", "IN_JOB", true, false}),
                         [](const auto& info) { return info.param.name; });

// A failed launch must hand the NotFound error through and print nothing, since the line that
// names the rung belongs to a launch that worked.
TEST(ForcedRungFailure, AProgramThatDoesNotExistFailsEveryAttempt) {
  const testkit::TempDir dir("mox-rung");
  testkit::ScopedEnv force("MOX_FORCE_LAUNCH_RUNG", "breakaway");
  const auto system = system_launch(store::Home(dir.path()));
  Command command;
  command.program = (dir.path() / "missing").string();
  ::testing::internal::CaptureStderr();
  const auto launched = launch_with_ladder(*system, command);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, platform::IoErrorKind::NotFound);
}

TEST(Deelevated, TheChildRunsAsTheSudoUser) {
  // Only a privileged process can switch to another user's ids, so the test is skipped elsewhere.
  if (::geteuid() != 0) GTEST_SKIP() << "needs an elevated test process";
  const testkit::TempDir dir("mox-deelevate");
  const store::Home home(dir.path() / "home");
  testkit::ScopedEnv uid("SUDO_UID", "65534");
  testkit::ScopedEnv gid("SUDO_GID", "65534");
  const auto system = system_launch(home);
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exec sleep 30"};
  command.env = platform::env::snapshot();
  const auto pid = deelevate::spawn_deelevated(*system, command, deelevate::env_overrides(home));
  ASSERT_TRUE(pid) << pid.error().message;
  // The result has two layers: the outer one tells an error from a completed call, the inner one
  // may hold no pid. Both are checked before the double dereference below.
  ASSERT_TRUE(*pid);
  testkit::KilledAtEnd started{static_cast<pid_t>(**pid)};

  // Until the exec, /proc shows the launcher's copy, and its environment only
  // once the exec is through; wait for the sleep itself.
  const std::string proc = "/proc/" + std::to_string(started.pid);
  std::string status;
  std::string env;
  EXPECT_TRUE(testkit::eventually([&] {
    status = platform::text_file::read(proc + "/status").value_or("");
    env = testkit::proc_file(started.pid, "environ");
    return status.find("Name:\tsleep") != std::string::npos && !env.empty();
  }));
  // The four numbers are the real, effective, saved and filesystem ids. All must have changed,
  // because a saved id of 0 would let the child become root again.
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  // Entries of environ end in a NUL byte; including it makes the match cover the whole value and
  // not just a prefix.
  EXPECT_NE(env.find("MOX_HOME=" + home.root().string() + '\0'), std::string::npos);
  EXPECT_NE(env.find(std::string("USER=nobody") + '\0'), std::string::npos);
  const auto stat = testkit::proc_stat(started.pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->session, started.pid);
  EXPECT_NE(stat->ppid, ::getpid());
}

// The clock here moves only when the code under test sleeps, so the whole start window passes
// without real waiting. The launch itself is real, but /bin/true exits at once and no pipe ever
// appears.
TEST(EnsureDaemon, AStartedProgramThatNeverServesThePipeTimesOut) {
  const testkit::TempDir dir("mox-ensure");
  const store::Home home(dir.path() / "home");
  const auto system = system_launch(home);
  Command never_binds;
  never_binds.program = "/bin/true";
  int pauses = 0;
  std::chrono::steady_clock::time_point clock;
  StartSteps steps = system_steps(home);
  steps.sleep = [&](std::chrono::milliseconds pause) {
    ++pauses;
    clock += pause;
  };
  steps.now = [&clock] { return clock; };
  steps.launch = [&]() -> IoResult<> {
    auto pid = system->spawn_detached(never_binds, Placement::Breakaway);
    if (!pid) return std::unexpected(pid.error());
    return {};
  };
  const auto started = ensure_daemon(steps);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, platform::IoErrorKind::TimedOut);
  EXPECT_EQ(started.error().message, "daemon did not come up within the start window");
  // With the clock driven by the pauses alone the count is exact, so a change to the window or to
  // the pause length shows up here.
  EXPECT_EQ(pauses, 200);
}

// A daemon that hangs: its seed pipe takes every connection and every ping,
// and answers none. The probes must not wait out the window many times over.
TEST(EnsureDaemon, ASeedPipeThatNeverAnswersTimesOutWithinTheWindow) {
  const testkit::TempDir dir("mox-ensure");
  const store::Home home(dir.path() / "home");
  // The directory and both variables are settled before the listener binds, so that it and the
  // probes run under the same environment.
  fs::create_directory(dir.path() / "run");
  testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  testkit::ScopedEnv sudo("SUDO_UID", std::nullopt);
  auto listener =
      platform::local_socket::Listener::bind(wire::ipcname::seed_pipe_name(home.root().native()));
  ASSERT_TRUE(listener) << listener.error().message;
  std::thread hung([&listener] {
    // Accepted streams are kept open until the thread ends. Dropping one would close it, and the
    // probe would see an end of file instead of silence.
    std::vector<platform::local_socket::Stream> held;
    for (auto peer = listener->accept(); peer; peer = listener->accept())
      held.push_back(std::move(*peer));
  });
  StartSteps steps = system_steps(home);
  std::chrono::steady_clock::time_point launched;
  // Starts nothing and reports success; it only notes the time, which lets the wait after the
  // launch be measured apart from the probe before it.
  steps.launch = [&launched] {
    launched = std::chrono::steady_clock::now();
    return IoResult<>{};
  };

  const auto start = std::chrono::steady_clock::now();
  const auto started = ensure_daemon(steps);
  const auto end = std::chrono::steady_clock::now();
  // The shutdown ends the accept loop, without which the join would not return. Both come before
  // the assertions, because leaving the test with a joinable thread would terminate the process.
  listener->shutdown();
  hung.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "daemon did not come up within the start window");
  // The wait: the window and one pause; before it, the one probe that found no daemon.
  EXPECT_LT(end - launched, 6s);
  EXPECT_LT(end - start, 1s + 6s);
}

}  // namespace
}  // namespace mox::launcher::daemon
