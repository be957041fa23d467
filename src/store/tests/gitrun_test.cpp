/*
 * Tests running git as a child process: exit codes, captured output, time limit, input and
 * environment. Most tests put a shell script named git on PATH, whose first argument picks the
 * behaviour to produce, and the last ones run the real git. run_git returns any exit as data and
 * fails only when git cannot start or runs too long, while run_git_checked also turns a bad exit
 * into an error.
 */
#include "mox/store/gitrun.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>

#include "git_test_support.hpp"

namespace mox::store::gitrun {
namespace {

using namespace std::chrono_literals;
using platform::IoErrorKind;
using test_support::ScopedEnv;
namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// A stand-in git found first on PATH, so exit codes, signals, bad bytes and
// hangs can be produced on demand.
class FakeGit : public test_support::GitTest {
 protected:
  FakeGit() {
    fs::create_directories(bin());
    // The script sets its own PATH because the test's PATH holds only this folder, where cat, env
    // and sleep would not be found. In the last branch exec keeps the shell's process id, so the
    // id written to hung.pid is that of the sleeping process itself.
    write_file(bin() / "git", R"(#!/bin/sh
PATH=/usr/bin:/bin
case "${1-}" in
  fail) printf '  bad thing \n' >&2; exit 1 ;;
  badutf) printf 'oops\377' >&2; exit 2 ;;
  signal) kill -9 $$ ;;
  id) printf 'abc123\n' ;;
  env) env ;;
  early) exit 0 ;;
  pump) cat; head -c 300000 /dev/zero >&2 ;;
  *) echo $$ > ")" + (tmp() / "hung.pid").string() +
                                  R"("; exec sleep 30 ;;
esac
)");
    fs::permissions(bin() / "git", fs::perms::owner_all);
  }

  fs::path bin() const { return tmp() / "bin"; }

  // bin() can be used here because the temporary folder belongs to the base class, which is built
  // first. PATH is also put back before that folder is removed.
  ScopedEnv path_{"PATH", bin().string()};
};

TEST_F(FakeGit, NonZeroExitIsDataForTheRawFormAndAnErrorForTheStrictOne) {
  auto raw = run_git({"fail", "x y"}, std::nullopt, std::nullopt, 10s);
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(raw->code, 1);
  EXPECT_FALSE(raw->success());
  EXPECT_EQ(raw->stderr, "  bad thing \n");

  auto strict = run_git_checked({"fail", "x y"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, IoErrorKind::Other);
  // Arguments are joined by single spaces without quotes, so "x y" looks like two, and the error
  // text is trimmed.
  EXPECT_EQ(strict.error().message, "git fail x y failed (exit Some(1)): bad thing");
}

TEST_F(FakeGit, InvalidUtf8OnStderrBecomesEmptyAndASignalGivesNoCode) {
  // Octal 377 is the byte 0xFF, which UTF-8 never contains. The whole text is dropped, the
  // readable "oops" included.
  auto bad = run_git_checked({"badutf"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "git badutf failed (exit Some(2)): ");

  auto killed = run_git({"signal"}, std::nullopt, std::nullopt, 10s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, std::nullopt);
  auto strict = run_git_checked({"signal"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "git signal failed (exit None): ");
}

TEST_F(FakeGit, HungGitIsKilledAtTheLimitAndOnlyArgZeroIsNamed) {
  const auto started = std::chrono::steady_clock::now();
  // The script sees -C as its first argument and falls into the sleeping branch. The message names
  // that first argument, not the mktree command.
  auto r = run_git({"-C", "/some/repo", "mktree"}, std::nullopt, std::string("input"), 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().message, "git -C timed out after 300ms");
  EXPECT_GE(took, 300ms);
  // The child would sleep for 30 seconds, so returning this early shows that it was not waited
  // out.
  EXPECT_LT(took, 3s);

  // The hung process is gone: killed and reaped, not left as a zombie.
  const pid_t pid = std::stoi(read_file(tmp() / "hung.pid"));
  // Signal 0 delivers nothing and only checks that the process exists. It would still succeed for
  // a zombie, so ESRCH proves the child was reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // Without arguments the script hangs too, and the empty name leaves two spaces in the message.
  auto empty = run_git({}, std::nullopt, std::nullopt, 1s);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "git  timed out after 1s");

  // A limit already reached at the first look counts as passed.
  auto zero = run_git({"hang"}, std::nullopt, std::nullopt, 0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "git hang timed out after 0ns");
}

TEST_F(FakeGit, InputToAGitThatExitsEarlyIsDroppedQuietly) {
  // 4 MiB does not fit a pipe buffer, so the write is cut off when git exits. The broken pipe must
  // neither end the test process nor become an error.
  auto r = run_git({"early"}, std::nullopt, std::string(4 << 20, 'x'), 10s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->code, 0);
}

TEST_F(FakeGit, AllPipesFlowAtOnce) {
  // More than any pipe buffer on each stream: needs a writer and two readers.
  const std::string input(1 << 20, 'q');
  auto r = run_git({"pump"}, std::nullopt, input, 10s);
  ASSERT_TRUE(r) << r.error().message;
  // cat echoes the input while it is still being written. Writing all of it before reading would
  // block both sides once the pipes were full.
  EXPECT_EQ(r->stdout, input);
  EXPECT_EQ(r->stderr.size(), 300000u);
}

TEST_F(FakeGit, ChildGetsFixedIdentityAndNoRepositoryVariables) {
  ScopedEnv dir("GIT_DIR", "/elsewhere/.git");
  ScopedEnv index("GIT_INDEX_FILE", "/elsewhere/index");
  ScopedEnv work("GIT_WORK_TREE", "/elsewhere");
  ScopedEnv author("GIT_AUTHOR_NAME", "Someone Else");
  ScopedEnv keep("MOX_KEEP_ME", "yes");
  auto r = run_git({"env"}, std::nullopt, std::nullopt, 10s);
  ASSERT_TRUE(r);
  std::set<std::string> lines;
  std::istringstream in(r->stdout);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  for (const char* expected :
       {"GIT_AUTHOR_NAME=mox-core", "GIT_COMMITTER_NAME=mox-core",
        "GIT_AUTHOR_EMAIL=mox-core@mox.invalid", "GIT_COMMITTER_EMAIL=mox-core@mox.invalid",
        "GIT_TERMINAL_PROMPT=0", "MOX_KEEP_ME=yes"})
    EXPECT_TRUE(lines.contains(expected)) << expected;
  for (const auto& line : lines) {
    // rfind with position 0 matches only at the start of the line, so this asks whether the
    // variable is set, not whether its name occurs in some value.
    for (auto name : kRepositoryVariables)
      EXPECT_NE(line.rfind(std::string(name) + "=", 0), 0u) << line;
    EXPECT_NE(line, "GIT_AUTHOR_NAME=Someone Else");
  }
}

TEST_F(FakeGit, StartFailuresAreReturned) {
  auto bad_cwd = run_git({"id"}, tmp() / "missing", std::nullopt, 10s);
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().kind, IoErrorKind::NotFound);

  // The script lies in bin below this folder, so no git is found on PATH.
  ScopedEnv no_git("PATH", tmp().string());
  auto missing = run_git_checked({"id"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST(GitOutputText, TrimsAndReplacesInvalidBytes) {
  EXPECT_EQ((GitOutput{"4b825dc\n", "", 0}).stdout_text(), "4b825dc");
  // The invalid byte becomes U+FFFD, unlike on the error path above, where the whole text is
  // dropped. The literal is split so that the b is not read as part of the hex escape.
  EXPECT_EQ((GitOutput{" a\xFF"
                       "b\r\n",
                       "", 0})
                .stdout_text(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE((GitOutput{"", "", std::nullopt}).success());
  EXPECT_FALSE((GitOutput{"", "", 1}).success());
}

class RealGit : public test_support::GitTest {};

TEST_F(RealGit, EmptyInputGivesTheEmptyTree) {
  ASSERT_TRUE(
      run_git_checked({"init", "--bare", (tmp() / "r.git").string()}, std::nullopt, std::nullopt));
  // The empty string is input that ends at once, which mktree reads as a tree without entries;
  // nullopt would mean no input given.
  auto r =
      run_git_checked({"-C", (tmp() / "r.git").string(), "mktree"}, std::nullopt, std::string());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_text(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST_F(RealGit, StripsEveryVariableThatGitCallsRepositoryLocal) {
  auto r = run_git_checked({"rev-parse", "--local-env-vars"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  std::istringstream in(r->stdout);
  // The check runs one way: each name git prints must be in the list, but the list may hold more.
  // A git that knows a new variable makes this fail until the name is added.
  for (std::string name; std::getline(in, name);)
    EXPECT_NE(std::ranges::find(kRepositoryVariables, std::string_view(name)),
              std::end(kRepositoryVariables))
        << name;
}

}  // namespace
}  // namespace mox::store::gitrun
