/*
 * Tests the coroutine runtime and its condition variable: results, time bounds, shutdown and
 * wake-ups. Tasks that would never end hold an object whose constructor and destructor set shared
 * flags, which lets a test see that a task started and that its frame was unwound when it was
 * abandoned. The time checks use the real clock, with upper limits far above the expected
 * duration.
 */
#include "mox/net/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "mox/net/async_condition.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::net::async {
namespace {

using namespace std::chrono_literals;

// What a task that never ends has shown of itself.
struct Marks {
  // Atomic because a test thread polls the flags while tasks set them.
  std::atomic<bool> started = false;
  std::atomic<bool> unwound = false;
};

// Marks the task that holds it as started, and as unwound when it goes.
struct UnwindMark {
  // The body goes through the member, as the parameter has been moved from by then.
  explicit UnwindMark(std::shared_ptr<Marks> m) : marks(std::move(m)) { marks->started = true; }
  ~UnwindMark() { marks->unwound = true; }
  std::shared_ptr<Marks> marks;
};

Task<int> answer_later(Clock::duration delay) {
  co_await sleep_for(delay);
  co_return 42;
}

// The mark is a local of the coroutine, so abandoning the task at its sleep destroys the mark and
// sets `unwound`.
Task<int> never_answer(std::shared_ptr<Marks> marks) {
  UnwindMark mark{std::move(marks)};
  co_await sleep_forever();
  co_return 0;
}

TEST(Runtime, BlockOnGivesTheTasksValue) {
  Runtime runtime;
  EXPECT_EQ(runtime.block_on(answer_later(1ms)), 42);
  EXPECT_EQ(runtime.block_on_for(answer_later(1ms), 5s), 42);
}

TEST(Runtime, BoundedTaskIsAbandonedWhereItStandsWhenTheBoundElapses) {
  Runtime runtime;
  auto marks = std::make_shared<Marks>();
  const auto start = Clock::now();
  const auto result = runtime.block_on_for(never_answer(marks), 200ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Abandoned::TimedOut);
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
  // The task had unwound before the caller was answered.
  EXPECT_TRUE(marks->unwound);
}

TEST(Runtime, TimeOutInsideATaskAndItsInnerValue) {
  Runtime runtime;
  auto marks = std::make_shared<Marks>();
  auto both = [](std::shared_ptr<Marks> m) -> Task<std::pair<int, bool>> {
    const auto fast = co_await with_timeout(answer_later(1ms), 5s);
    const auto slow = co_await with_timeout(never_answer(std::move(m)), 20ms);
    // A timeout of the fast task would show as -1, which the test tells apart from 42.
    co_return std::pair{fast.value_or(-1), slow.has_value()};
  };
  const auto result = runtime.block_on(both(marks));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, 42);
  EXPECT_FALSE(result->second);
  EXPECT_TRUE(marks->unwound);
}

TEST(Runtime, ShutdownCancelsSpawnedTasksAndTheTasksBlockedOn) {
  auto spawned = std::make_shared<Marks>();
  auto blocked = std::make_shared<Marks>();
  std::optional<std::expected<int, Abandoned>> blocked_result;
  // Declared outside the block so that the runtime is destroyed while this thread is still blocked
  // on it.
  std::thread waiter;
  {
    Runtime runtime;
    // The marks go in as a parameter, which is kept in the coroutine frame. A capture would live
    // in the lambda object, a temporary that is gone once this statement ends.
    runtime.spawn([](std::shared_ptr<Marks> m) -> Task<void> {
      co_await never_answer(std::move(m));
    }(spawned));
    waiter = std::thread([&] { blocked_result = runtime.block_on(never_answer(blocked)); });
    // Both tasks have to be running before the block ends; otherwise the shutdown could come first
    // and there would be nothing to unwind.
    ASSERT_TRUE(testkit::eventually([&] { return spawned->started && blocked->started; }));
  }
  // The join orders the waiter's write of blocked_result before the reads below.
  waiter.join();
  EXPECT_TRUE(spawned->unwound);
  EXPECT_TRUE(blocked->unwound);
  ASSERT_TRUE(blocked_result);
  EXPECT_EQ(*blocked_result, std::unexpected(Abandoned::Stopped));
}

// A condition owned by a value behind a mutex, as the transports use it.
struct Gate {
  platform::Mutex mutex;
  AsyncCondition changed;
  bool open MOX_GUARDED_BY(mutex) = false;

  Task<bool> pass() {
    co_await changed.wait(mutex, [&]() MOX_REQUIRES(mutex) { return open; });
    co_return true;
  }
  void set_open() {
    // Flag and notification share one hold of the mutex, so a waiter that checks `open` under it
    // cannot come in between the two.
    platform::LockGuard lock(mutex);
    open = true;
    changed.notify_all(mutex);
  }
};

TEST(AsyncCondition, WaitersWakeOnNotifyAndPassAtOnceWhenReady) {
  Runtime runtime;
  Gate gate;
  std::atomic<int> passed = 0;
  for (int i = 0; i < 3; ++i)
    runtime.spawn([](Gate& g, std::atomic<int>& count) -> Task<void> {
      co_await g.pass();
      ++count;
    }(gate, passed));
  // Nothing waits for the three tasks to reach the condition, so some may find the gate open
  // already; either way the count has to reach 3.
  gate.set_open();
  EXPECT_TRUE(testkit::eventually([&] { return passed == 3; }));
  EXPECT_EQ(runtime.block_on(gate.pass()), true);
}

TEST(AsyncCondition, CancelledWaitLeavesPromptlyAndLaterNotifyIsHarmless) {
  Runtime runtime;
  Gate gate;
  const auto start = Clock::now();
  EXPECT_EQ(runtime.block_on_for(gate.pass(), 50ms), std::unexpected(Abandoned::TimedOut));
  EXPECT_LT(Clock::now() - start, 2s);
  // The abandoned waiter is gone by now, so this notification must not depend on anything from its
  // frame.
  gate.set_open();
  EXPECT_EQ(runtime.block_on_for(gate.pass(), 5s), true);
}

}  // namespace
}  // namespace mox::net::async
