/*
 * Exercises detached thread reuse, delayed starts and body counting from the outside: by thread
 * ids, names under /proc, weak pointers and the process's thread count. run_detached reports where
 * a body ran, and waits_idle polls until that thread has taken its idle name again. The tests
 * share one process-wide set of waiting threads, so a thread left idle by one test can serve the
 * next, and thread counts are compared with a starting value rather than with zero.
 */
#include "mox/platform/thread.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mox/testkit/process_counts.hpp"

namespace mox::platform {
namespace {

using namespace std::chrono_literals;

struct Seen {
  pid_t tid = 0;
  std::string name;
};

// Returning means that the body has reported, not that its thread is waiting again, so a caller
// that wants the same thread reused must call waits_idle first.
Seen run_detached(std::string_view name) {
  std::promise<Seen> seen;
  auto future = seen.get_future();
  spawn_detached(name, [&seen] {
    // PR_GET_NAME fills up to 16 bytes including the terminating null, so at most 15 characters of
    // a name come back.
    std::array<char, 16> buffer{};
    ::prctl(PR_GET_NAME, buffer.data());
    seen.set_value(Seen{::gettid(), buffer.data()});
  });
  return future.get();
}

// True once thread `tid` of this process waits for another body.
bool waits_idle(pid_t tid) {
  const auto comm = std::filesystem::path("/proc/self/task") / std::to_string(tid) / "comm";
  // Polls for about five seconds. If the thread has ended, its comm file no longer opens, so
  // getline fails and the loop runs on to false.
  for (int i = 0; i < 500; ++i) {
    std::ifstream file(comm);
    std::string name;
    if (std::getline(file, name) && name == kIdleThreadName) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SpawnDetached, AThreadWhoseBodyEndedRunsTheNextUnderItsName) {
  const Seen first = run_detached("first-body");
  EXPECT_EQ(first.name, "first-body");
  ASSERT_TRUE(waits_idle(first.tid));
  const Seen second = run_detached("a-name-longer-than-fifteen");
  // The most recently idle thread is taken first, so the second body lands on the first one's
  // thread as long as it arrives within the idle linger.
  EXPECT_EQ(second.tid, first.tid);
  EXPECT_EQ(second.name, "a-name-longer-t");
}

TEST(SpawnDetached, ABodysCapturesAreReleasedWhenItEnds) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  std::promise<void> ran;
  // Moving the token in leaves the body as its only owner, so the weak pointer expires exactly
  // when the captures are destroyed.
  spawn_detached("holder", [token = std::move(token), &ran] { ran.set_value(); });
  ran.get_future().get();
  // The promise is set while the body still runs, so its captures go a little later; this allows
  // about one second for that.
  for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watch.expired());
}

TEST(SpawnDetached, BusyThreadsAreNotWaitedForAndIdleOnesEnd) {
  const std::size_t before = testkit::our_threads();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::array<std::promise<void>, 3> started;
  // Each body refers to its own promise but copies the shared future, and then blocks, so no
  // thread becomes free for the next body.
  for (auto& promise : started)
    spawn_detached("busy", [&promise, released] {
      promise.set_value();
      released.wait();
    });
  for (auto& promise : started) promise.get_future().get();  // all three run at once
  release.set_value();
  // Threads that wait in vain for another body end after a while.
  std::size_t after = testkit::our_threads();
  // About four seconds, well beyond the one second that an idle thread lingers.
  for (int i = 0; i < 400 && after > before; ++i) {
    std::this_thread::sleep_for(10ms);
    after = testkit::our_threads();
  }
  // Fewer is fine too: threads left idle by earlier tests were counted in the starting value and
  // may have ended meanwhile.
  EXPECT_LE(after, before);
}

TEST(ThreadStarts, NothingStartsUntilTheStartsAreDropped) {
  std::atomic<bool> ran{false};
  std::promise<void> done;
  {
    // The destructor of starts launches the body, so the inner scope's end is the moment of the
    // start.
    ThreadStarts starts;
    starts.add("held", [&] {
      ran = true;
      done.set_value();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

// A kept thread outlives the idle linger, and one kept but never used goes
// back to the idle ones, where the next body finds it.
TEST(ThreadStarts, KeptThreadsWaitForTheirBodiesAndUnusedOnesAreReused) {
  std::promise<pid_t> ran;
  {
    ThreadStarts starts;
    // Two threads are kept but only one gets a body; the other is released when starts is
    // destroyed.
    ASSERT_TRUE(starts.reserve(2));
    starts.add("kept", [&] { ran.set_value(::gettid()); });
    // Longer than the one second linger, so the threads survive only because they are marked as
    // reserved.
    std::this_thread::sleep_for(1500ms);
  }
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waits_idle(future.get()));
  EXPECT_TRUE(try_spawn_detached("after", [] {}));
}

TEST(ThreadGroup, WaitReturnsOnceEveryCountedBodyHasEndedAndLetGo) {
  ThreadGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  std::atomic<int> ended{0};
  // The count rises in the calling thread, before the body runs, so a later wait cannot miss a
  // body that has yet to start.
  group.spawn("counted", [released, &ended] {
    released.wait();
    ++ended;
  });
  {
    ThreadStarts starts(group);
    starts.add("counted-too", [released, &ended, token = std::move(token)] {
      released.wait();
      ++ended;
    });
  }
  auto waited = std::async(std::launch::async, [&] { group.wait(); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended, 2);
  // No polling is needed: a counted body is destroyed before its member leaves the group, so the
  // token is gone by the time wait returns.
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadGroup, AJoinedThreadAndABodyNeverRunCountUntilDropped) {
  ThreadGroup group;
  std::optional<ThreadGroup::Member> member(group.join());
  auto body = std::make_optional(group.counted([] {}));
  auto waited = std::async(std::launch::async, [&] { group.wait(); });
  // The group counts two here, the member and the wrapped body. Dropping the member leaves one, so
  // wait still blocks; destroying the body uncalled brings it to zero.
  member.reset();
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  body.reset();
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace mox::platform
