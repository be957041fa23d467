/*
 * Spawns small shell scripts and checks what the child sees and what comes back: its streams,
 * environment, folder, session and signals, and how it ended. Output is read from the pipes to its
 * end before the child is waited for. Starts that fail are expected as errors from spawn itself,
 * not as exit codes of a child.
 */
#include "mox/platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mox::platform::process {
namespace {

namespace fs = std::filesystem;

// The end comes only when the last copy of the write end is closed, so a process that keeps it
// open keeps this waiting. A read error ends the loop in the same way, with what was read so far.
std::string read_all(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp writes the final name over the X's, so it needs a string of its own to change.
    std::string pattern = (fs::temp_directory_path() / "mox-process-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

// Passes our environment on, so that the script finds cat or sleep on the PATH.
Command shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.env = env::snapshot();
  return c;
}

TEST(Spawn, PipesAllThreeStreams) {
  Command c = shell("read line; echo \"got $line\"; echo oops >&2; exit 4");
  c.stdin_mode = c.stdout_mode = c.stderr_mode = Stdio::Pipe;
  auto s = spawn(c);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(::write(s->stdin_pipe.get(), "hi\n", 3), 3);
  s->stdin_pipe.reset();
  // Draining one pipe before the other works because the outputs are short; a child blocked on a
  // full stderr pipe would never close stdout.
  EXPECT_EQ(read_all(s->stdout_pipe), "got hi\n");
  EXPECT_EQ(read_all(s->stderr_pipe), "oops\n");
  EXPECT_EQ(s->child.wait()->code, 4);
}

TEST(Spawn, NullStreamsGiveEndOfInputAtOnce) {
  Command c = shell("cat; echo done");
  c.stdout_mode = Stdio::Pipe;
  auto s = spawn(c);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->stdin_pipe.valid());
  EXPECT_EQ(read_all(s->stdout_pipe), "done\n");
  EXPECT_EQ(s->child.wait()->code, 0);
}

TEST(Spawn, UsesExactlyTheGivenEnvironmentAndFolder) {
  TempFolder dir;
  Command c;
  c.program = "/bin/sh";
  // grep -c prints 0 but exits with 1 when HOME is absent, which the || true covers.
  c.args = {"-c", "echo \"$ONLY\"; pwd; env | grep -c ^HOME= || true"};
  c.env = {{"ONLY", "this"}};
  c.cwd = dir.path;
  c.stdout_mode = Stdio::Pipe;
  auto s = spawn(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(read_all(s->stdout_pipe), "this\n" + fs::canonical(dir.path).string() + "\n0\n");
  (void)s->child.wait();  // reaped only: the output is what this test checks
}

TEST(Spawn, ChildLeadsItsOwnSessionWithSignalsAtDefault) {
  // exec puts sleep in the shell's place under the same pid, so the checks and the kill reach it
  // directly.
  Command c = shell("exec sleep 5");
  auto s = spawn(c);
  ASSERT_TRUE(s);
  const pid_t pid = s->child.pid();
  EXPECT_EQ(::getsid(pid), pid);
  // Give exec a moment, then check that SIGPIPE (ignored here) is not ignored there.
  std::string ignored;
  for (int i = 0; i < 100 && ignored.empty(); ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
  }
  ASSERT_FALSE(ignored.empty());
  const unsigned long long mask = std::stoull(ignored, nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGPIPE, 13 on Linux, is bit 12, or 0x1000.
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u);
  ASSERT_TRUE(s->child.kill());
  EXPECT_EQ(s->child.wait()->signal, SIGKILL);
}

TEST(Spawn, StartFailuresComeBackAtOnce) {
  Command missing;
  missing.program = "mox-no-such-program";
  missing.env = {{"PATH", "/nonexistent"}};
  auto a = spawn(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, IoErrorKind::NotFound);

  Command bad_cwd = shell("true");
  // /bin/sh does exist, so NotFound can only be about the folder.
  bad_cwd.cwd = "/nonexistent/folder";
  auto b = spawn(bad_cwd);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace mox::platform::process
