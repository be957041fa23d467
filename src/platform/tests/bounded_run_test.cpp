/*
 * Runs real shell scripts through run_bounded, and through spawn followed by wait_bounded where a
 * test needs the pid or the pidfd before the wait begins. The outcome has two layers: the outer
 * one fails when the program cannot be started, and the inner one is empty when the time limit
 * passed and the child was killed. The upper bounds on elapsed time stay far below the scripts'
 * own sleeps, so a run that merely waited for them would fail.
 */
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/process.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::platform::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The scripts call programs such as head and sleep by bare name, so the shell is given an
// environment in which to look them up.
Command shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.env = env::snapshot();
  return c;
}

using testkit::process_ended;

// The pid a script wrote first.
pid_t pid_in(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

TEST(BoundedRun, CapturesBothOutputsBeyondThePipeBuffers) {
  // 4 MiB on each output at once, so neither pipe can be left unread.
  auto run = run_bounded(shell("head -c 4194304 /dev/zero | tr '\\0' o & "
                               "head -c 4194304 /dev/zero | tr '\\0' e >&2; wait; exit 3"),
                         std::nullopt, 30s);
  // Two checks, because a run that timed out is a success on the outside with nothing inside.
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(*run);
  EXPECT_EQ((*run)->out, std::string(4 << 20, 'o'));
  EXPECT_EQ((*run)->err, std::string(4 << 20, 'e'));
  EXPECT_EQ((*run)->status.code, 3);
}

TEST(BoundedRun, InputTextIsFedAndClosedNoTextIsTheNullDevice) {
  struct Case {
    std::optional<std::string_view> input;
    std::string expected;
  };
  const Case cases[] = {
      {"line one\nline two\n", "line one\nline two\n"},
      {"", ""},
      {std::nullopt, "/dev/null\n"},
  };
  for (const Case& c : cases) {
    // Reading to the end proves the pipe was closed; the null device names itself.
    auto run = run_bounded(shell(c.input ? "cat" : "readlink /proc/self/fd/0"), c.input, 10s);
    ASSERT_TRUE(run && *run);
    EXPECT_EQ((*run)->out, c.expected);
    EXPECT_EQ((*run)->status.code, 0);
  }
}

TEST(BoundedRun, InputTheChildNeverReadsIsDropped) {
  // 8 MiB is far more than a pipe holds by default, so the write cannot complete before the child
  // exits and closes its reading end. That must not turn the run into an error.
  const std::string input(8 << 20, 'x');
  auto run = run_bounded(shell("exec true"), input, 10s);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status.code, 0);
}

TEST(BoundedRun, TimeOutKillsTheWholeGroupPromptly) {
  testkit::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  // The exec turns the shell itself into the second sleep, so the group has two members: the
  // child, and a background process whose pid goes to the file.
  Command c = shell("sleep 30 & echo $! > " + pid_file + "; exec sleep 30");
  c.stdout_mode = Stdio::Pipe;
  c.stderr_mode = Stdio::Pipe;
  auto spawned = spawn(c);
  ASSERT_TRUE(spawned);
  const pid_t leader = spawned->child.pid();
  std::string background;
  // The clock starts only after the background pid can be read; otherwise the limit might strike
  // before there was a second process to kill.
  ASSERT_TRUE(testkit::eventually([&] {
    std::ifstream(pid_file) >> background;
    return !background.empty();
  }));
  const auto start = Clock::now();
  auto run = wait_bounded(std::move(*spawned), "", 200ms);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(run);
  EXPECT_FALSE(*run);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  // The child reaped, and the rest of its group killed with it.
  EXPECT_TRUE(::kill(leader, 0) != 0);
  // The background process is not our child, so its end is polled for, and a zombie that its new
  // parent has yet to reap counts as ended.
  EXPECT_TRUE(testkit::eventually([&] { return process_ended(pid_in(background)); }));
}

TEST(BoundedRun, ZeroLimitStillCollectsAChildThatHasEnded) {
  Command c = shell("exit 5");
  c.stdout_mode = Stdio::Pipe;
  auto spawned = spawn(c);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(fd_io::wait_readable(spawned->child.pidfd()).value());  // ended, not reaped
  auto run = wait_bounded(std::move(*spawned), "", 0ns);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status.code, 5);

  // The same limit with a child that is still running ends in a kill.
  auto killed = run_bounded(shell("exec sleep 30"), std::nullopt, 0ns);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(*killed);
}

TEST(BoundedRun, SignalledChildHasNoExitCode) {
  auto run = run_bounded(shell("kill -TERM $$"), std::nullopt, 10s);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status.code, std::nullopt);
  EXPECT_EQ((*run)->status.signal, SIGTERM);
}

TEST(BoundedRun, DescendantHoldingThePipesIsKilledAfterTheGrace) {
  const auto start = Clock::now();
  // The background sleep inherits the output pipes, so they stay open after the shell has exited.
  // The run still counts as finished, with the shell's exit code and the pid it printed, but it
  // takes at least the full second.
  auto run = run_bounded(shell("sleep 60 & echo $!"), std::nullopt, 1s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status.code, 0);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  const pid_t sleeper = pid_in((*run)->out);
  EXPECT_TRUE(testkit::eventually([&] { return process_ended(sleeper); }));
}

TEST(BoundedRun, StartFailureIsAnError) {
  Command missing;
  missing.program = "mox-no-such-program";
  // The program has no slash in its name and the only PATH folder does not exist, so the lookup
  // finds nothing.
  missing.env = {{"PATH", "/nonexistent"}};
  auto run = run_bounded(missing, std::nullopt, 1s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace mox::platform::process
