#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <functional>
#include <list>
#include <memory>
#include <system_error>

#include "mox/net/async.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::net::async {

// A condition that tasks wait on without holding a thread. The owner's mutex
// guards both the owner's state and this condition: the owner changes its
// state and calls notify_all with the mutex held, and a waiting task checks
// its predicate with the mutex held, so no wake-up is lost. A predicate that
// reads guarded state says that it runs under the lock, as for CondVar:
//   changed_.wait(mutex_, [this]() MOX_REQUIRES(mutex_) { return done_; });
//
// Completions run on the waiting task's executor, where its cancellation slot
// lives; the runtime has one thread, so the slot is only ever touched there.
class AsyncCondition {
 public:
  AsyncCondition() = default;
  AsyncCondition(const AsyncCondition&) = delete;
  AsyncCondition& operator=(const AsyncCondition&) = delete;

  // Returns once `ready()` holds, checked now and after every notify_all. The
  // task must not hold `mutex`, which must outlive the wait. A cancelled task
  // leaves with asio's operation_aborted.
  template <class Ready>
  Task<void> wait(platform::Mutex& mutex, Ready ready) MOX_EXCLUDES(mutex) {
    for (;;) {
      const bool was_ready =
          co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, bool)>(
              [this, &mutex, &ready](auto handler) {
                this->enlist(mutex, ready, std::move(handler));
              },
              asio::use_awaitable);
      if (was_ready) co_return;
    }
  }

  // Wakes every waiting task to check its predicate again. `mutex`, the
  // owner's, is named only for the analysis to check that the caller holds it.
  void notify_all([[maybe_unused]] platform::Mutex& mutex) MOX_REQUIRES(mutex) {
    for (auto& waiter : waiters_) {
      waiter->done = true;
      waiter->resume(std::error_code{});
    }
    waiters_.clear();
  }

 private:
  struct Waiter {
    std::move_only_function<void(std::error_code)> resume;
    bool done = false;  // under the owner's mutex
  };

  // Asks `ready` with `mutex` held. The analysis does not check this body: the
  // predicate requires the owner's mutex by the owner's name for it, which the
  // analysis cannot tie to `mutex`.
  template <class Ready>
  static bool ask([[maybe_unused]] platform::Mutex& mutex, Ready& ready)
      MOX_REQUIRES(mutex) MOX_NO_THREAD_SAFETY_ANALYSIS {
    return ready();
  }

  template <class Ready, class Handler>
  void enlist(platform::Mutex& mutex, Ready& ready, Handler handler) MOX_EXCLUDES(mutex) {
    auto executor = asio::get_associated_executor(handler);
    platform::UniqueLock lock(mutex);
    if (ask(mutex, ready)) {
      lock.unlock();
      asio::post(executor,
                 [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}, true); });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>();
    waiter->resume = [h = std::move(handler), executor, slot](std::error_code ec) mutable {
      asio::post(executor, [h = std::move(h), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec, false);
      });
    };
    if (slot.is_connected()) {
      slot.assign([this, &mutex, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
        auto cancelled = weak.lock();
        if (!cancelled) return;
        platform::LockGuard guard(mutex);
        if (cancelled->done) return;
        cancelled->done = true;
        waiters_.remove(cancelled);
        cancelled->resume(asio::error::operation_aborted);
      });
    }
    waiters_.push_back(std::move(waiter));
  }

  std::list<std::shared_ptr<Waiter>> waiters_;  // under the owner's mutex
};

}  // namespace mox::net::async
