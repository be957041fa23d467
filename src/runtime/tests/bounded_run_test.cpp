/*
 * Runs real programs under a time limit and checks their output, exit code, input and time-outs.
 * Some cases go through a role of an adapter runtime, others through an ad-hoc template. The tests
 * need /bin/sh and /proc. Elapsed time is taken from a steady clock, with upper bounds wide enough
 * for a slow machine yet far below the children's own sleep.
 */
#include "mox/runtime/bounded_run.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "mox/runtime/session_runner.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::runtime::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds the manifest in code, without parsing or validation, so a test needs to give only the
// command. The role is an optional and must be emplaced before its command can be set.
AdapterRuntime echo_runtime(std::string command) {
  manifest::Manifest m;
  m.session.echo_commune.emplace().command = std::move(command);
  return AdapterRuntime(std::move(m));
}

TEST(BoundedRun, CapturesLargeOutputsAndANonZeroExit) {
  // Each stream carries 4 MiB, far more than a pipe holds, and both are written at the same time.
  // A runner that emptied one before the other would block forever. The shell's `wait` lets the
  // background writer finish before exit 3.
  const AdapterRuntime runtime = echo_runtime(
      "/bin/sh -c \"head -c 4194304 /dev/zero | tr '\\0' o & "
      "head -c 4194304 /dev/zero | tr '\\0' e >&2; wait; exit 3\"");
  auto run = runtime.run_bounded_no_stdin("echo_commune", {}, 30s);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->stdout, std::string(4 << 20, 'o'));
  EXPECT_EQ(run->stderr, std::string(4 << 20, 'e'));
  EXPECT_EQ(run->code, 3);
  EXPECT_FALSE(run->success());
}

TEST(BoundedRun, InputTextEmptyTextOrNone) {
  // `cat` passes the input on, then readlink shows what the shell's standard input is: $$ is the
  // shell's own process id.
  const AdapterRuntime runtime = echo_runtime("/bin/sh -c \"cat; readlink /proc/$$/fd/0\"");
  struct Case {
    std::optional<std::string_view> input;
    std::string expected;
  };
  const Case cases[] = {
      {"one\ntwo\n", "one\ntwo\n"},
      {"", ""},
      {std::nullopt, "/dev/null\n"},
  };
  for (const Case& c : cases) {
    auto run = runtime.run_bounded("echo_commune", {}, 10s, c.input);
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_TRUE(run->success());
    // A pipe ends with its name, "pipe:[N]"; the text before it is what was fed.
    EXPECT_TRUE(run->stdout.starts_with(c.expected)) << run->stdout;
    if (c.input) {
      EXPECT_TRUE(run->stdout.substr(c.expected.size()).starts_with("pipe:["));
    }
  }
}

// The 8 MiB cannot fit in a pipe and `true` exits without reading, so the write is cut short. That
// must neither block the run nor turn it into a failure.
TEST(BoundedRun, LargeInputToAChildThatNeverReadsIt) {
  const std::string input(8 << 20, 'x');
  auto run = run_template_bounded("true", {}, 10s, input);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_TRUE(run->success());
}

TEST(BoundedRun, TimeOutKillsAndNamesTheCommand) {
  struct Case {
    bool role;
    std::string command;
    std::string named;
  };
  // Both templates hold two spaces and quotes, which tell the raw text from words joined by single
  // spaces.
  const Case cases[] = {
      // A role is named as written, an ad-hoc template by its words.
      {true, "sleep  \"{secs}\"", "sleep  \"30\""},
      {false, "sleep  \"{secs}\"", "sleep 30"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    auto run = c.role ? echo_runtime(c.command).run_bounded("echo_commune", {{"secs", "30"}}, 200ms,
                                                            std::nullopt)
                      : run_template_bounded(c.command, {{"secs", "30"}}, 200ms, std::nullopt);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(run);
    EXPECT_TRUE(std::holds_alternative<RuntimeError::Timeout>(run.error().kind));
    EXPECT_EQ(run.error().to_string(),
              "bounded invocation timed out after 200ms (killed): " + c.named);
    // Not before the limit, yet long before the 30 seconds the child would sleep, so it was
    // stopped and not awaited.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(testkit::child_processes(), 0u);
  }
}

// The shell exits at once, but its background sleep inherited the pipes, so they do not reach
// their end. The run lasts until the 1s limit and still succeeds, with the shell's own output and
// exit code.
TEST(BoundedRun, DescendantKeepingThePipesIsBoundedToo) {
  const auto start = Clock::now();
  auto run = run_template_bounded("/bin/sh -c \"sleep 61.25 & echo hi\"", {}, 1s, std::nullopt);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->stdout, "hi\n");
  EXPECT_TRUE(run->success());
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  // Polled, because a killed process may take a moment to disappear. The arguments are matched
  // with a NUL between them: 5 + 1 + 5 = 11 bytes. The literal is split because "\061" would be
  // read as one octal escape. The unusual 61.25 keeps other sleeps from matching.
  EXPECT_TRUE(testkit::eventually([] {
    return testkit::running(std::string_view("sleep\0"
                                             "61.25",
                                             11)) == 0;
  }));
}

// Covers failures before any child runs: a blank template, a missing key and a program that cannot
// be started.
TEST(BoundedRun, AdHocTemplateErrors) {
  EXPECT_TRUE(std::holds_alternative<RuntimeError::EmptyCommand>(
      run_template_bounded("  ", {}, 1s, std::nullopt).error().kind));
  EXPECT_EQ(run_template_bounded("tool {k}", {}, 1s, std::nullopt).error().to_string(),
            "no value for substitution key {k} in command: tool {k}");
  EXPECT_TRUE(std::holds_alternative<RuntimeError::Spawn>(
      run_template_bounded("mox-no-such-program", {}, 1s, std::nullopt).error().kind));
  // A signal leaves no exit code, so the run is no success.
  auto killed = run_template_bounded("/bin/sh -c \"kill -KILL $$\"", {}, 10s, std::nullopt);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, std::nullopt);
  EXPECT_FALSE(killed->success());
}

}  // namespace
}  // namespace mox::runtime::runner
