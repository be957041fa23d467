/*
 * Checks what is read about processes, first against system calls on the test itself, then on a
 * shell with a sleeping child. The shell is the root that is killed, and its child shows whether
 * the rest of the tree goes with it.
 */
#include "mox/platform/process_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "mox/platform/process.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::platform::process {
namespace {

using namespace std::chrono_literals;

TEST(ProcStat, AgreesWithTheSystemCallsOnOurselves) {
  const auto self = proc_stat(::getpid());
  ASSERT_TRUE(self);
  // A process that reads its own state is running at that moment.
  EXPECT_EQ(self->state, 'R');
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_EQ(self->session, ::getsid(0));
  EXPECT_EQ(proc_stat(0), std::nullopt);
}

// A shell of a session of its own that starts a sleeping grandchild.
struct Tree {
  Tree() {
    Command command;
    command.program = "/bin/sh";
    // The shell prints the pid of its background job and then waits, which keeps it alive as the
    // parent.
    command.args = {"-c", "sleep 30 & echo $!; wait"};
    command.stdout_mode = Stdio::Pipe;
    spawned = spawn(command).value();
    std::string line;
    // Read byte by byte up to the line break: the sleeper holds the pipe open too, so reading to
    // the end would take its 30 seconds.
    char c = 0;
    while (::read(spawned.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
  }
  Spawned spawned;
  pid_t grandchild = 0;
};

TEST(ProcessTree, DescendantsAreFoundAndKilledWithTheRoot) {
  const auto before = std::chrono::system_clock::now();
  Tree tree;
  const pid_t root = tree.spawned.child.pid();
  const auto started = start_time(root);
  ASSERT_TRUE(started);
  // A start is known to the tick, rounded down.
  EXPECT_GE(*started + clock_tick(), before);
  EXPECT_LE(*started, std::chrono::system_clock::now());
  EXPECT_EQ(descendants(root), std::vector<pid_t>{tree.grandchild});
  EXPECT_TRUE(alive(static_cast<std::uint32_t>(tree.grandchild)));

  kill_tree(ProcessRef::open(root).value());
  const auto ended = tree.spawned.child.wait_for(5s);
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
  // The grandchild is not ours to wait for, so its end is polled for.
  EXPECT_TRUE(
      testkit::eventually([&] { return !alive(static_cast<std::uint32_t>(tree.grandchild)); }));
}

}  // namespace
}  // namespace mox::platform::process
