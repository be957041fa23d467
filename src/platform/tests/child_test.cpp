#include <gtest/gtest.h>

#include <spawn.h>

#include <csignal>

#include "mox/platform/channel.hpp"
#include "mox/platform/child.hpp"

extern char** environ;

namespace mox::platform {
namespace {

Child start(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
  auto child = Child::adopt(pid);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

TEST(Child, ReportsExitCodeAndSignalAs128PlusN) {
  Child three = start({"/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(three.wait()->code_or_signal(), 3);

  Child sleeper = start({"/bin/sleep", "30"});
  EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(20)).value(), std::nullopt);
  ASSERT_TRUE(sleeper.kill());
  EXPECT_EQ(sleeper.wait()->code_or_signal(), 128 + SIGKILL);
  // Killing and waiting again after the end are harmless.
  EXPECT_TRUE(sleeper.kill());
  EXPECT_EQ(sleeper.wait()->signal, SIGKILL);
}

TEST(Channel, BoundedAndDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), Channel<int>::SendResult::Sent);
  EXPECT_EQ(ch.try_send(2), Channel<int>::SendResult::Sent);
  EXPECT_EQ(ch.try_send(3), Channel<int>::SendResult::Full);
  ch.close();
  EXPECT_EQ(ch.try_send(4), Channel<int>::SendResult::Closed);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

}  // namespace
}  // namespace mox::platform
