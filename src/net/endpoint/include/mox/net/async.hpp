#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <list>
#include <optional>
#include <system_error>
#include <type_traits>

#include "mox/platform/thread.hpp"

// The network's asynchronous runtime: coroutine tasks on one thread of its
// own, with timers, time-outs and cancellation, entered from other threads by
// blocking on a future. Every task of the network runs here; nothing outside
// the network sees it.
//
// g++ 12 miscompiles an await inside a condition (`if (!co_await f())`) and a
// braced temporary inside an awaited expression: await into a named value
// first, and build messages before the await that sends them.
namespace mox::net::async {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// Why a task run from outside the runtime gave no result.
enum class Abandoned {
  TimedOut,  // its bound elapsed first; it was cancelled where it stood
  Stopped,   // the runtime shut down and cancelled it
};

// True for the error with which a cancelled task leaves its await.
bool is_cancellation(const std::exception_ptr& error);

// Suspends the task for `duration`.
Task<void> sleep_for(Clock::duration duration);
// Suspends the task until it is cancelled.
Task<void> sleep_forever();

namespace detail {

template <class T>
Task<std::optional<T>> optional_of(Task<T> task) {
  co_return co_await std::move(task);
}

}  // namespace detail

// Runs `task` for at most `bound`. When the bound elapses first the task is
// cancelled at the await where it stands, and once it has unwound the result
// is none. A cancellation of the caller passes to the task and out again.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration bound) {
  static_assert(!std::is_void_v<T>, "a bounded task gives a value");
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, bound);
  auto [order, error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::optional_of(std::move(task)),
                         asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return std::move(result);
  }
  if (timer_error) throw std::system_error(timer_error);
  co_return std::nullopt;
}

class Runtime {
 public:
  // Starts the runtime's thread.
  Runtime();
  // Cancels every task, waits until each has unwound, then ends the thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  bool on_runtime_thread() const { return io_executor_.running_in_this_thread(); }

  // Starts a task that nobody awaits. It runs until it ends or the runtime
  // shuts down; a failure other than its cancellation is a broken invariant.
  void spawn(Task<void> task);

  // Runs `task` on the runtime and blocks the calling thread, which must not
  // be the runtime's own, until it ends.
  template <class T>
  [[nodiscard]] std::expected<T, Abandoned> block_on(Task<T> task) {
    static_assert(!std::is_void_v<T>, "a task run from outside gives a value");
    refuse_own_thread();
    std::promise<std::optional<T>> promise;
    auto future = promise.get_future();
    spawn(deliver(std::move(task), std::move(promise)));
    try {
      auto result = future.get();
      if (!result) return std::unexpected(Abandoned::Stopped);
      return std::move(*result);
    } catch (const std::future_error&) {
      // The runtime was shutting down and dropped the task unstarted.
      return std::unexpected(Abandoned::Stopped);
    }
  }

  // block_on under a time bound: a task still running when it elapses is
  // cancelled where it stands.
  template <class T>
  [[nodiscard]] std::expected<T, Abandoned> block_on_for(Task<T> task, Clock::duration bound) {
    auto result = block_on(with_timeout(std::move(task), bound));
    if (!result) return std::unexpected(result.error());
    if (!*result) return std::unexpected(Abandoned::TimedOut);
    return std::move(**result);
  }

 private:
  template <class T>
  static Task<void> deliver(Task<T> task, std::promise<std::optional<T>> promise) {
    std::exception_ptr error;
    try {
      auto value = co_await std::move(task);
      promise.set_value(std::move(value));
      co_return;
    } catch (...) {
      error = std::current_exception();
    }
    if (!is_cancellation(error)) std::rethrow_exception(error);
    promise.set_value(std::nullopt);
  }

  void refuse_own_thread() const;
  // On the runtime's thread.
  void start(Task<void> task);
  void cancel_all();

  asio::io_context io_;
  const asio::io_context::executor_type io_executor_ = io_.get_executor();
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // One signal per running task; touched on the runtime's thread only.
  std::list<asio::cancellation_signal> running_;
  bool stopping_ = false;
  platform::ThreadGroup thread_;
};

}  // namespace mox::net::async
