#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "mox/net/async.hpp"

namespace mox::net::async {

namespace detail {

// The cancellation of a task run on another executor; touched only there.
struct RemoteCancel {
  asio::cancellation_signal signal;
  bool ended = false;  // no cancellation reaches the task after its end
};

template <class T>
Task<T> marking_end(Task<T> task, std::shared_ptr<RemoteCancel> cancel) {
  struct Mark {
    RemoteCancel& cancel;
    ~Mark() { cancel.ended = true; }
  } mark{*cancel};
  co_return co_await std::move(task);
}

}  // namespace detail

// Runs `task` on `owner` and resumes the caller on its own executor. A
// cancellation of the caller is posted to the owner, so that the task is
// cancelled on the owner's thread like everything else it does. On the owner
// already, the task simply runs.
template <class T>
Task<T> run_on(Executor owner, Task<T> task) {
  if (owner == co_await asio::this_coro::executor) co_return co_await std::move(task);
  auto cancel = std::make_shared<detail::RemoteCancel>();
  auto state = co_await asio::this_coro::cancellation_state;
  struct Hook {
    asio::cancellation_slot slot;
    ~Hook() {
      if (slot.is_connected()) slot.clear();
    }
  } hook{state.slot()};
  if (hook.slot.is_connected()) {
    hook.slot.assign([owner, cancel](asio::cancellation_type type) {
      asio::post(owner, [cancel, type] {
        if (!cancel->ended) cancel->signal.emit(type);
      });
    });
  }
  co_return co_await asio::co_spawn(
      owner, detail::marking_end(std::move(task), cancel),
      asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable));
}

}  // namespace mox::net::async
