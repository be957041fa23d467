/*
 * Runs coroutine tasks on the one thread that drives an io_context, and cancels them at shutdown.
 * Spawning only posts; the start itself and the list of cancellation signals stay on that thread,
 * so they need no lock. The destructor posts the cancellation, drops the work guard and then waits
 * for the thread.
 */
#include "mox/net/async.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>

#include "mox/platform/fatal.hpp"

namespace mox::net::async {

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Task<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Without the guard, run() would return at once for want of work.
Runtime::Runtime() : work_(asio::make_work_guard(io_)) {
  thread_.spawn("mox-net", [this] { io_.run(); });
}

Runtime::~Runtime() {
  asio::post(io_, [this] { cancel_all(); });
  // With the guard gone, run() returns once the cancelled tasks have unwound and no work is left.
  work_.reset();
  thread_.wait();
}

void Runtime::spawn(Task<void> task) {
  asio::post(io_, [this, task = std::move(task)]() mutable { start(std::move(task)); });
}

void Runtime::refuse_own_thread() const {
  if (on_runtime_thread()) platform::fatal("a network task blocked on its own runtime");
}

void Runtime::start(Task<void> task) {
  // A task that arrives while the runtime shuts down is dropped unstarted.
  if (stopping_) return;
  // A list keeps the signal's address fixed while other tasks come and go; the task's slot refers
  // to it until the completion handler erases the entry.
  auto signal = running_.emplace(running_.end());
  asio::co_spawn(io_, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [this, signal](std::exception_ptr e) {
                   running_.erase(signal);
                   if (e && !is_cancellation(e)) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& failure) {
                       platform::fatal(fmt::format("a network task failed: {}", failure.what()));
                     }
                   }
                 }));
}

void Runtime::cancel_all() {
  stopping_ = true;
  for (auto& signal : running_) signal.emit(asio::cancellation_type::terminal);
}

}  // namespace mox::net::async
