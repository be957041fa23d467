/*
 * Exercises the path from a declared session role to a process: look the role up by name, fill its
 * templates, work out folder and environment, then start it. The tests cover bounded runs, which
 * collect the output, started roles, which hand back a child to wait for, and detached starts,
 * which return just a pid. Failures that can be found beforehand must leave no child behind.
 * Several tests count the children of the test process itself, so they rely on other tests having
 * left none running.
 */
#include "mox/runtime/session_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "mox/platform/env.hpp"
#include "mox/runtime/bounded_run.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::runtime::runner {
namespace {

using namespace std::chrono_literals;
using manifest::Manifest;
using manifest::SessionRole;

SessionRole role_of(std::string command) {
  SessionRole role;
  role.command = std::move(command);
  return role;
}

// A runtime whose only role is "signoff".
AdapterRuntime runtime_with(SessionRole role) {
  Manifest m;
  m.session.signoff = std::move(role);
  return AdapterRuntime(std::move(m));
}

using testkit::read_file;

TEST(AdapterRuntime, LooksRolesUpByTheirExactName) {
  Manifest m;
  m.session.self = role_of("self-tool");
  m.session.echo_commune = role_of("echo-tool");
  const AdapterRuntime runtime(std::move(m));
  EXPECT_EQ(runtime.role("echo_commune")->command, "echo-tool");
  EXPECT_EQ(runtime.role("self")->command, "self-tool");
  // "Self" differs from the declared "self" in case alone and must still miss. There is no
  // fallback to another role.
  for (std::string_view absent : {"notif", "Self", "bogus", ""}) {
    auto role = runtime.role(absent);
    ASSERT_FALSE(role);
    const auto* no_role = std::get_if<RuntimeError::NoRole>(&role.error().kind);
    // get_if gives null when the error is of another kind, so this must hold before the role name
    // is read through it.
    ASSERT_NE(no_role, nullptr);
    EXPECT_EQ(no_role->role, absent);
  }
  auto detached = runtime.spawn_detached("notif", {});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().to_string(), "manifest declares no [session.notif] role");
}

TEST(AdapterRuntime, BuildsTheRoleCommand) {
  // The template is split into words before the values go in. So `{id}` with the value "x y" stays
  // one argument, and the quoted "{a} {b}" becomes the single argument "1 2". The folder is a
  // template too, but is not split.
  SessionRole role = role_of("tool --id {id} \"{a} {b}\"");
  role.cwd = "/work/{id}";
  const AdapterRuntime runtime = runtime_with(role);
  auto command = runtime.build_command(role, {{"id", "x y"}, {"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, "tool");
  EXPECT_EQ(command->args, (std::vector<std::string>{"--id", "x y", "1 2"}));
  EXPECT_EQ(command->cwd, "/work/x y");
  EXPECT_EQ(command->stdin_mode, platform::process::Stdio::Null);
}

TEST(AdapterRuntime, BuildFailuresComeBeforeAnythingStarts) {
  // Only the alternative held by `kind` is compared, through its index; the details are covered by
  // the full text.
  struct Case {
    std::string command;
    std::optional<std::string> cwd;
    RuntimeError::Kind kind;
    std::string text;
  };
  // An unknown key in the folder gives the same error kind as one in the command, with the
  // folder's template quoted. A template of blanks yields no words and so no program. In the last
  // row the program exists and the missing folder is what makes the start fail.
  const Case cases[] = {
      {"tool {nope}", std::nullopt, RuntimeError::UnknownKey{},
       "no value for substitution key {nope} in command: tool {nope}"},
      {"tool", "/tmp/{where}", RuntimeError::UnknownKey{},
       "no value for substitution key {where} in command: /tmp/{where}"},
      {"", std::nullopt, RuntimeError::EmptyCommand{},
       "command template produced an empty command"},
      {" \t ", std::nullopt, RuntimeError::EmptyCommand{},
       "command template produced an empty command"},
      // An empty program is a word, so it fails at the start instead.
      {"\"\"", std::nullopt, RuntimeError::Spawn{},
       "failed to spawn session: No such file or directory (os error 2)"},
      {"true", "/nonexistent/folder", RuntimeError::Spawn{},
       "failed to spawn session: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SessionRole role = role_of(c.command);
    role.cwd = c.cwd;
    const AdapterRuntime runtime = runtime_with(role);
    for (bool bounded : {false, true}) {
      // The count is taken before each attempt and compared after it, so a child left behind by a
      // failed start would show up.
      const std::size_t before = testkit::child_processes();
      auto error = bounded ? runtime.run_bounded_no_stdin("signoff", {}, 5s).error()
                           : runtime.spawn_role("signoff", {}).error();
      EXPECT_EQ(error.kind.index(), c.kind.index()) << c.command;
      EXPECT_EQ(error.to_string(), c.text) << c.command;
      EXPECT_EQ(testkit::child_processes(), before) << c.command;
    }
  }
}

// exec would see such a word cut short at the NUL; a notification's body, which
// comes from a message, fills a template like any value.
TEST(AdapterRuntime, ANulByteInAWordIsRefusedBeforeAnythingStarts) {
  using namespace std::string_literals;
  testkit::TempDir dir;
  // The s suffix keeps the full five bytes; a plain literal converted to a string would end at the
  // NUL and leave just "ab".
  const TemplateVars vars{{"v", "ab\0cd"s}, {"ran", (dir.path() / "ran").string()}};
  struct Case {
    std::string command;
    std::optional<std::string> cwd;
    std::string text;
  };
  // The NUL arrives by three ways: through a value, in the template's own text, and through the
  // folder. A value is reported by its key, a literal word is shown with the NUL escaped.
  const Case cases[] = {
      {"sh -c \"touch {ran}\" {v}", std::nullopt,
       "failed to spawn session: a NUL byte in the value of {v}"},
      {"sh -c \"touch {ran}\" ab\0cd"s, std::nullopt,
       "failed to spawn session: a NUL byte in \"ab\\0cd\""},
      {"sh -c \"touch {ran}\"", "/tmp/{v}",
       "failed to spawn session: a NUL byte in the value of {v}"},
  };
  for (const Case& c : cases) {
    SessionRole role = role_of(c.command);
    role.cwd = c.cwd;
    const AdapterRuntime runtime = runtime_with(role);
    auto bounded = runtime.run_bounded_no_stdin("signoff", vars, 5s);
    EXPECT_EQ(bounded ? "(ran)" : bounded.error().to_string(), c.text);
    auto started = runtime.spawn_role("signoff", vars);
    EXPECT_EQ(started ? "(started)" : started.error().to_string(), c.text);
  }
  // A template run without any role must apply the same check.
  auto ad_hoc = run_template_bounded("sh -c \"touch {ran}\" {v}", vars, 5s, std::nullopt);
  EXPECT_EQ(ad_hoc ? "(ran)" : ad_hoc.error().to_string(),
            "failed to spawn session: a NUL byte in the value of {v}");
  // The script would create this file even if its extra argument were cut short, so its absence
  // shows that none of the seven attempts started a shell.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

TEST(AdapterRuntime, ChildEnvironmentIsOursLessTheRemovedWithTheGuardSet) {
  testkit::ScopedEnv a("MOX_TEST_A", "drop me");
  testkit::ScopedEnv lower("mox_test_a", "kept: names compare exactly");
  // The guard is set to "0" here and is also on the removal list below. The child must still see
  // "1", which fixes the order: removal first, then the guard.
  testkit::ScopedEnv guard("MOX_TEST_GUARD", "0");
  testkit::ScopedEnv other("MOX_TEST_OTHER", "kept");
  // With -0 env ends each entry with a NUL instead of a newline, so values that contain newlines
  // can still be told apart.
  SessionRole role = role_of("/usr/bin/env -0");
  role.env_remove = {"MOX_TEST_A", "MOX_TEST_GUARD", "MOX_TEST_NEVER_SET"};
  role.recursion_guard_env = "MOX_TEST_GUARD";

  auto run = runtime_with(role).run_bounded_no_stdin("signoff", {}, 10s);
  ASSERT_TRUE(run) << run.error().to_string();
  std::vector<std::string> seen;
  // Relies on the last entry being closed by a NUL as well. For "A=1\0B=2\0" the ends are 3 and 7,
  // and `at` moves from 0 to 4 to 8, the size, where the loop stops.
  for (std::size_t at = 0; at < run->stdout.size();) {
    const std::size_t end = run->stdout.find('\0', at);
    seen.push_back(run->stdout.substr(at, end - at));
    at = end + 1;
  }
  // The expectation starts from this process's own environment, so the scoped variables must still
  // be in place here.
  platform::env::Pairs expected = platform::env::snapshot();
  std::erase_if(expected, [](const auto& pair) { return pair.first == "MOX_TEST_A"; });
  expected = platform::env::with_overrides(std::move(expected), {{"MOX_TEST_GUARD", "1"}});
  std::vector<std::string> wanted = platform::env::to_strings(expected);
  // Both sides are sorted because the order of the entries is not part of what is promised.
  std::ranges::sort(seen);
  std::ranges::sort(wanted);
  EXPECT_EQ(seen, wanted);
}

TEST(AdapterRuntime, ProgramsAreLookedUpInTheAdapterFolderFirst) {
  testkit::TempDir dir;
  const auto script = dir.path() / "mox-adapter-tool";
  // The temporary stream closes at the end of this statement, so the script is fully written and
  // no longer open for writing when it is run.
  std::ofstream(script) << "#!/bin/sh\necho \"from the folder: $1\"\n";
  ::chmod(script.c_str(), 0755);
  Manifest m;
  m.session.echo_commune = role_of("mox-adapter-tool {id}");
  // The manifest is not moved in, because the last check builds a second runtime from it without
  // the folder.
  const auto runtime = AdapterRuntime::with_adapter_dir(m, dir.path());
  auto run = runtime.run_bounded("echo_commune", {{"id", "a b"}}, 10s, std::nullopt);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->stdout, "from the folder: a b\n");
  // Without the folder the name is searched on the PATH, where it is not.
  EXPECT_TRUE(std::holds_alternative<RuntimeError::Spawn>(
      AdapterRuntime(m).run_bounded("echo_commune", {{"id", "a"}}, 10s, "").error().kind));
}

TEST(AdapterRuntime, StartedRolesHaveNoInputNoOutputAndASessionOfTheirOwn) {
  testkit::TempDir dir;
  const auto report = dir.path() / "report";
  // The descriptors are read before the report is written, so the report's redirection is not seen.
  const std::string script =
      "read line; ends=$?; fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
      "sid=$(cut -d' ' -f6 /proc/$$/stat); "
      "printf '%s\\n' \"input ends: $ends\" \"$fds\" \"session $sid\" > " +
      report.string();
  // The script is passed as a value, so its spaces and quotes are not seen by the splitting and it
  // reaches the shell as one argument.
  const AdapterRuntime runtime = runtime_with(role_of("/bin/sh -c {script}"));
  auto started = runtime.spawn_role("signoff", {{"script", script}});
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(started->pid, static_cast<std::uint32_t>(started->child.pid()));
  // Waiting for the exit comes first, as the report is complete only once the shell has ended.
  EXPECT_EQ(started->child.wait()->code, 0);
  // `read` returns 1 at end of input, which /dev/null gives at once. Field 6 of the stat file is
  // the session id; it equals the pid only for a process that leads its own session.
  EXPECT_EQ(read_file(report), "input ends: 1\n/dev/null\n/dev/null\n/dev/null\nsession " +
                                   std::to_string(started->pid) + "\n");
}

TEST(AdapterRuntime, DetachedStartsLeaveNoZombie) {
  const AdapterRuntime runtime = runtime_with(role_of("true"));
  for (int i = 0; i < 50; ++i) {
    auto pid = runtime.spawn_detached("signoff", {});
    ASSERT_TRUE(pid) << pid.error().to_string();
    EXPECT_GT(*pid, 0u);
  }
  // Detached children are collected some time after the start returns, hence the polling. No
  // zombies could also mean that children are still running, so the second check waits until none
  // are left at all.
  EXPECT_TRUE(testkit::eventually([] { return testkit::zombie_children() == 0; }));
  EXPECT_TRUE(testkit::eventually([] { return testkit::child_processes() == 0; }));
}

}  // namespace
}  // namespace mox::runtime::runner
