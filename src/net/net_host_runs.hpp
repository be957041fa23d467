#pragma once

#include <asio/this_coro.hpp>
#include <string_view>

#include "mox/net/net_host.hpp"

// How the host's operations block a broker thread on the runtime.
namespace mox::net::nethost {

using platform::IoResult;

inline constexpr std::string_view kStopping = "the network host is shutting down";

// True once the task was abandoned: what it reached now must not be entered
// in the tables, since nobody will hear of it.
inline async::Task<bool> abandoned_now() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The op bound is read once, at the start.
template <class T>
IoResult<T> NetHost::run_bounded(async::Task<IoResult<T>> task) {
  const std::chrono::milliseconds bound(op_bound_ms_.load());
  auto result = runtime_->block_on_for(std::move(task), bound);
  if (result) return std::move(*result);
  if (result.error() == async::Abandoned::TimedOut)
    return platform::io_fail(platform::IoErrorKind::TimedOut, bound_exceeded_text(bound));
  return platform::io_fail(platform::IoErrorKind::Other, std::string(kStopping));
}

template <class T>
IoResult<T> NetHost::run_unbounded(async::Task<IoResult<T>> task) {
  auto result = runtime_->block_on(std::move(task));
  if (result) return std::move(*result);
  return platform::io_fail(platform::IoErrorKind::Other, std::string(kStopping));
}

}  // namespace mox::net::nethost
