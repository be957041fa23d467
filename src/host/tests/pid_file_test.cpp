#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mox/platform/env.hpp"
#include "mox/platform/process.hpp"
#include "mox/testkit/wait.hpp"
#include "shell_fixture.hpp"
#include "shellhost.hpp"

// What a pid file may make the shell host kill. The table runs inside a pid
// namespace of its own, so that a kill that reaches too far (kill(-1, ...)
// above all) can only hit the table's own processes.
namespace mox::host::shellhost {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && store::perch::pid_alive(pid); }

// A process of a session of its own, as a started shell or waker is.
platform::process::Spawned start_in_own_session(std::vector<std::string> sh_script) {
  platform::process::Command command;
  command.program = "/bin/sh";
  command.args = std::move(sh_script);
  auto spawned = platform::process::spawn(command);
  if (!spawned) ADD_FAILURE() << spawned.error().to_string();
  return std::move(*spawned);
}

// A process of the caller's own process group and session.
pid_t start_in_our_group() {
  const char* argv[] = {"sleep", "30", nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

class PidFileTable : public ::testing::Test, protected testing::ShellHome {};

TEST_F(PidFileTable, DISABLED_InsideAPidNamespace) {
  ASSERT_NE(::getpid(), 1) << "the table needs an init of the namespace other than itself";
  const fs::path shell_folder = folder("s1");
  fs::create_directories(shell_folder);

  auto bystander = start_in_own_session({"-c", "exec sleep 30"});
  const pid_t group_member = start_in_our_group();
  const fs::path waker_child_file = scratch() / "waker-child";
  fs::create_directories(scratch());
  // The waker is the child of a session leader: it does not lead its session.
  auto waker_parent =
      start_in_own_session({"-c", fmt::format("sleep 30 & echo $! > {}; wait; exec sleep 30",
                                              waker_child_file.string())});
  ASSERT_TRUE(testkit::eventually([&] { return !read_file(waker_child_file).empty(); }));
  const pid_t waker = static_cast<pid_t>(std::stol(read_file(waker_child_file)));

  const auto written_before_stranger = fs::file_time_type::clock::now() - 1500ms;
  auto stranger = start_in_own_session({"-c", "exec sleep 30"});

  const struct {
    std::string what;
    pid_t pid;
    std::optional<fs::file_time_type> written;  // none: now, after the process started
    bool killed;
  } rows[] = {
      {"pid 1", 1, std::nullopt, false},
      {"the caller", ::getpid(), std::nullopt, false},
      {"the caller's parent", ::getppid(), std::nullopt, false},
      {"a process of the caller's group", group_member, std::nullopt, false},
      {"a stranger 1.5 s younger than the file", stranger.child.pid(), written_before_stranger,
       false},
      {"a waker that does not lead its session", waker, std::nullopt, true},
  };
  const std::vector<std::pair<std::string_view, std::function<void()>>> killers = {
      {kPidFile, [&] { kill_shell_process(shell_folder); }},
      {kWakerPidFile, [&] { kill_waker(shell_folder); }},
  };
  for (const auto& row : rows) {
    for (const auto& [file, kill_it] : killers) {
      if (row.killed && file == kPidFile) continue;  // the waker row is about waker.pid
      const fs::path pid_file = shell_folder / file;
      write_file(pid_file, std::to_string(row.pid));
      if (row.written) fs::last_write_time(pid_file, *row.written);
      kill_it();
      const std::string where = fmt::format("{} in {}", row.what, file);
      if (row.killed) {
        EXPECT_TRUE(testkit::eventually([&] { return !alive(row.pid); })) << where;
        EXPECT_FALSE(fs::exists(pid_file)) << where;
      } else {
        EXPECT_TRUE(alive(row.pid)) << where;
      }
      for (const pid_t other :
           {pid_t{1}, ::getppid(), bystander.child.pid(), group_member, stranger.child.pid()})
        EXPECT_TRUE(alive(other)) << where << ": " << other << " was hit";
    }
  }
  EXPECT_TRUE(alive(waker_parent.child.pid()));
  ::kill(group_member, SIGKILL);
  ::waitpid(group_member, nullptr, 0);
  // Best effort: a child that already ended has nothing to kill; each handle reaps its own.
  for (auto* spawned : {&bystander, &waker_parent, &stranger}) (void)spawned->child.kill();
}

// Runs the table as the second process of a fresh pid namespace, below an
// init that leads its session and a parent that leads another.
TEST(PidFileTableNamespace, NothingOutsideWhatAPidFileRecordsIsKilled) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root; the pid-file table is skipped";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare: the pid-file table is skipped";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  platform::process::Command command;
  command.program = "/usr/bin/unshare";
  command.args = {"--pid",
                  "--fork",
                  "--mount-proc",
                  "setsid",
                  "sh",
                  "-c",
                  "setsid sh -c '\"$0\" \"$@\"; exit $?' \"$0\" \"$@\"; exit $?",
                  self.string(),
                  "--gtest_also_run_disabled_tests",
                  "--gtest_filter=PidFileTable.DISABLED_InsideAPidNamespace"};
  command.env = platform::env::snapshot();
  auto ran = platform::process::run_bounded(command, std::nullopt, 60s);
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_TRUE(ran->has_value()) << "the table did not end within 60 s";
  const auto& captured = **ran;
  EXPECT_EQ(captured.status.code, 0) << "signal " << captured.status.signal.value_or(0) << "\n"
                                     << captured.out << captured.err;
  EXPECT_NE(captured.out.find("[  PASSED  ] 1 test"), std::string::npos) << captured.out;
}

}  // namespace
}  // namespace mox::host::shellhost
