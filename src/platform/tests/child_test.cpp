/*
 * Checks Child, which owns a started process through waiting, killing and reaping, and then
 * Channel, the bounded queue between threads. The Child tests start real programs and use /proc to
 * see that nothing is left unreaped. The lazy-send test depends on order: a receiver hands over
 * its thread id, the test waits until that thread is blocked in a futex call, and only then sends.
 */
#include "mox/platform/child.hpp"

#include <gtest/gtest.h>
#include <spawn.h>

#include <csignal>
#include <future>
#include <thread>

#include "mox/platform/channel.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/wait.hpp"

extern char** environ;

namespace mox::platform {
namespace {

// Starts a program and hands its pid to a Child. posix_spawn does not search PATH, so argv[0] must
// be a full path, and the argument list needs the null pointer added here at its end.
Child start(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(
      ::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
  auto child = Child::adopt(pid);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

TEST(Child, ReportsExitCodeAndSignalAs128PlusN) {
  Child three = start({"/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(three.wait()->code_or_signal(), 3);

  Child sleeper = start({"/bin/sleep", "30"});
  // Running out of time is no error: the result holds an empty optional, and the child runs on
  // until it is killed below.
  EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(20)).value(), std::nullopt);
  ASSERT_TRUE(sleeper.kill());
  EXPECT_EQ(sleeper.wait()->code_or_signal(), 128 + SIGKILL);
  // Killing and waiting again after the end are harmless.
  EXPECT_TRUE(sleeper.kill());
  EXPECT_EQ(sleeper.wait()->signal, SIGKILL);
}

TEST(Child, DroppedBeforeItsEndIsReapedOnceItEnds) {
  {
    Child ended = start({"/bin/sh", "-c", "exit 0"});
    ASSERT_TRUE(fd_io::wait_readable(ended.pidfd()).value());  // ended, not reaped
    Child running = start({"/bin/sleep", "0.2"});
    Child replaced = start({"/bin/sh", "-c", "exit 0"});
    // Assigning over a Child drops the process it held, which must be reaped as well. With the two
    // above, this covers a child dropped after its end, while running, and by replacement.
    replaced = start({"/bin/sh", "-c", "exit 0"});
  }
  // Neither running nor left a zombie.
  EXPECT_TRUE(testkit::eventually([] { return testkit::child_processes() == 0; }));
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

// A lazy send wakes a receiver that sleeps in recv, or a napping one once
// enough items wait; a napper otherwise finds the item when its nap ends.
TEST(Channel, LazySendsWakeSleepersAndFullNapsOnly) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  Channel<int> sleeping(8);
  std::promise<pid_t> sleeper_thread;
  std::thread sleeper([&] {
    sleeper_thread.set_value(::gettid());
    EXPECT_EQ(sleeping.recv(), 1);
  });
  EXPECT_TRUE(testkit::blocks_in(sleeper_thread.get_future().get(), SYS_futex));
  // One item is far below the threshold of 8, so only the receiver's sleep in recv can be what
  // makes this send wake it.
  EXPECT_EQ(sleeping.try_send_lazy(1, 8), Channel<int>::SendResult::Sent);
  sleeper.join();

  // A napper that only began its nap after the send would find the item at
  // once, which says nothing: such a round is tried again.
  bool napped = false;
  for (int round = 0; round < 5 && !napped; ++round) {
    Channel<int> napping(8);
    Clock::time_point nap_start;
    Clock::time_point nap_end;
    std::promise<pid_t> napper_thread;
    std::thread napper([&] {
      napper_thread.set_value(::gettid());
      nap_start = Clock::now();
      EXPECT_EQ(napping.recv_for(300ms), 2);
      nap_end = Clock::now();
    });
    EXPECT_TRUE(testkit::blocks_in(napper_thread.get_future().get(), SYS_futex));
    const auto sent = Clock::now();
    EXPECT_EQ(napping.try_send_lazy(2, 8), Channel<int>::SendResult::Sent);
    napper.join();
    // The join above makes the times written by the thread safe to read here.
    if (nap_start > sent) continue;
    napped = true;
    // With one item against a threshold of 8 the send must not cut the nap short, so the receiver
    // gets its item after the full 300 ms.
    EXPECT_GE(nap_end - nap_start, 300ms);
  }
  EXPECT_TRUE(napped);

  Channel<int> filling(8);
  const auto nap_start = Clock::now();
  std::promise<pid_t> woken_thread;
  std::thread woken([&] {
    woken_thread.set_value(::gettid());
    EXPECT_EQ(filling.recv_for(60s), 3);
  });
  EXPECT_TRUE(testkit::blocks_in(woken_thread.get_future().get(), SYS_futex));
  // With a threshold of 2 the second send is the one that reaches it and ends the 60 s nap. The
  // receiver takes 3, the older item, and 4 stays for the try_recv below.
  EXPECT_EQ(filling.try_send_lazy(3, 2), Channel<int>::SendResult::Sent);
  EXPECT_EQ(filling.try_send_lazy(4, 2), Channel<int>::SendResult::Sent);
  woken.join();
  EXPECT_LT(Clock::now() - nap_start, 30s);
  EXPECT_EQ(filling.try_recv(), 4);

  filling.close();
  EXPECT_EQ(filling.try_send_lazy(5, 2), Channel<int>::SendResult::Closed);
}

}  // namespace
}  // namespace mox::platform
