/*
 * Follows one spawned sleeper through a process reference, from opening it while it runs to
 * signalling it after it was killed and reaped.
 */
#include "mox/platform/process_ref.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "mox/platform/process.hpp"

namespace mox::platform {
namespace {

TEST(ProcessRef, SignalsReachTheOpenedProcessAndNothingOnceItHasEnded) {
  process::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto spawned = process::spawn(sleeper);
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  const auto ref = ProcessRef::open(spawned->child.pid());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->pid(), spawned->child.pid());
  // Signal 0 delivers nothing; it only asks whether the process can be signalled.
  EXPECT_TRUE(ref->signal(0));
  EXPECT_TRUE(ref->signal(SIGKILL));
  EXPECT_EQ(spawned->child.wait().value().signal, SIGKILL);
  // Reaped: the pid is free for another process, which the reference never reaches.
  EXPECT_FALSE(ref->signal(0));
  // To kill(), 0 and -1 mean groups of processes, so neither may open as one.
  EXPECT_FALSE(ProcessRef::open(0));
  EXPECT_FALSE(ProcessRef::open(-1));
}

}  // namespace
}  // namespace mox::platform
