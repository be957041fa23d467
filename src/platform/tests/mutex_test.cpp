/*
 * Runs the mutex, its scoped locks and the condition variable against real threads. Whether a lock
 * is held is asked from a second thread, because try_lock on a mutex the caller already owns gives
 * no dependable answer. The counting and the waiting tests share a struct that keeps a count next
 * to the mutex guarding it.
 */
#include "mox/platform/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "mox/platform/thread_safety.hpp"

namespace mox::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether another thread can take the mutex now; it lets go at once.
bool free_elsewhere(Mutex& mutex) {
  // The async policy forces a new thread, and get() waits for its answer, so the captured
  // reference stays valid and the probe is over on return.
  return std::async(std::launch::async,
                    [&mutex] {
                      if (!mutex.try_lock()) return false;
                      mutex.unlock();
                      return true;
                    })
      .get();
}

struct Counter {
  Mutex mutex;
  CondVar changed;
  int count MOX_GUARDED_BY(mutex) = 0;
};

TEST(Mutex, GuardedStateStaysWholeUnderBothLocks) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; ++i) {
        {
          LockGuard lock(counter.mutex);
          ++counter.count;
        }
        UniqueLock lock(counter.mutex);
        ++counter.count;
        // Letting go and locking again in mid-scope gives the other threads a chance to step in
        // between the two increments. With the one under LockGuard, a round adds three: 4 * 2000 *
        // 3 = 24000 in all.
        lock.unlock();
        lock.lock();
        ++counter.count;
      }
    });
  for (auto& thread : threads) thread.join();
  LockGuard lock(counter.mutex);
  EXPECT_EQ(counter.count, kThreads * kRounds * 3);
}

TEST(Mutex, ALockIsLetGoOnceWhetherTakenByTryAdoptedOrMoved) {
  Mutex mutex;
  ASSERT_TRUE(free_elsewhere(mutex));
  {
    if (!mutex.try_lock()) FAIL() << "a free mutex was not taken";
    // Adopting takes over the lock that try_lock got; locking a second time here would deadlock.
    LockGuard adopted(mutex, std::adopt_lock);
    EXPECT_FALSE(free_elsewhere(mutex));
  }
  EXPECT_TRUE(free_elsewhere(mutex));

  std::optional<UniqueLock<Mutex>> view;
  {
    UniqueLock lock(mutex);
    view.emplace(std::move(lock));
  }
  // The moved-from lock ended without letting go: the view holds it.
  EXPECT_FALSE(free_elsewhere(mutex));
  view.reset();
  EXPECT_TRUE(free_elsewhere(mutex));
}

TEST(CondVar, AWaitEndsOnceThePredicateHoldsAndATimedOneAtItsDeadline) {
  Counter counter;
  LockGuard lock(counter.mutex);
  const auto reached = [&counter]() MOX_REQUIRES(counter.mutex) { return counter.count == 3; };

  auto start = Clock::now();
  // No other thread touches the count yet, so both timed waits run out and return the predicate's
  // last value, false.
  EXPECT_FALSE(counter.changed.wait_for(counter.mutex, 30ms, reached));
  EXPECT_GE(Clock::now() - start, 30ms);
  start = Clock::now();
  EXPECT_FALSE(counter.changed.wait_until(counter.mutex, start + 30ms, reached));
  EXPECT_GE(Clock::now() - start, 30ms);

  // The waits let go of the mutex, so the counter moves, and each ends once it reads 3.
  std::thread bumper([&counter] {
    // This thread cannot bump until the wait below lets go of the mutex, which the test has held
    // since its start.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(5ms);
      LockGuard bump(counter.mutex);
      ++counter.count;
      counter.changed.notify_all();
    }
  });
  counter.changed.wait(counter.mutex, reached);
  EXPECT_EQ(counter.count, 3);
  // The predicate holds already, so neither call needs a notification and the 60 s are not used
  // up.
  EXPECT_TRUE(counter.changed.wait_for(counter.mutex, 60s, reached));
  EXPECT_TRUE(counter.changed.wait_until(counter.mutex, Clock::now() + 60s, reached));
  // Joining with the mutex held cannot deadlock: the count was seen at 3 only after the last bump
  // had released it.
  bumper.join();
}

}  // namespace
}  // namespace mox::platform
