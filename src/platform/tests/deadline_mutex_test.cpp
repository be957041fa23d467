/*
 * Has a second thread compete for a lock the test thread holds, once with a deadline that passes
 * and once with one far enough off to outlast the release. The plain lock is checked through a
 * counter whose end value depends on the order of the two threads.
 */
#include "mox/platform/deadline_mutex.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace mox::platform {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineMutex::Clock;

TEST(DeadlineMutex, AHeldLockIsGivenUpOnlyAtTheDeadlineAndTakenOnceReleased) {
  DeadlineMutex mutex;
  std::unique_lock held(mutex);
  const auto start = Clock::now();
  auto waiter = std::async(std::launch::async, [&mutex] {
    std::unique_lock lock(mutex, Clock::now() + 50ms);
    return lock.owns_lock();
  });
  EXPECT_FALSE(waiter.get());
  EXPECT_GE(Clock::now() - start, 50ms);
  // The thread that holds the lock asks here itself, and it too gets false.
  EXPECT_FALSE(mutex.try_lock());

  auto blocked = std::async(std::launch::async, [&mutex] {
    std::unique_lock lock(mutex, Clock::now() + 60s);
    return lock.owns_lock();
  });
  held.unlock();
  EXPECT_TRUE(blocked.get());
  if (!mutex.try_lock()) FAIL() << "the released lock is not free";
  mutex.unlock();
}

TEST(DeadlineMutex, LockWaitsForTheHolder) {
  DeadlineMutex mutex;
  int shared = 0;
  mutex.lock();
  std::thread other([&] {
    std::lock_guard lock(mutex);
    ++shared;
  });
  // Written under the lock, so the thread adds to 1 and leaves 2; had it not waited, its increment
  // could be lost under this assignment and leave 1.
  shared = 1;
  mutex.unlock();
  other.join();
  EXPECT_EQ(shared, 2);
}

}  // namespace
}  // namespace mox::platform
