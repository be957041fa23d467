#pragma once

#include <asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "mox/net/async.hpp"
#include "mox/platform/io_error.hpp"

// How the host's operations block a broker thread on the runtime.
namespace mox::net::nethost {

using platform::IoResult;

inline constexpr std::string_view kStopping = "the network host is shutting down";

// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an
// ordinary per-peer error", the bound as "5s", "1.5s", "250ms" or "0ns".
std::string bound_exceeded_text(std::chrono::milliseconds bound);

// True once the task was abandoned: what it reached now must not be entered
// in the tables, since nobody will hear of it.
inline async::Task<bool> abandoned_now() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Blocks the caller on `runtime` until `task` ends or `bound` has passed.
template <class T>
[[nodiscard]] IoResult<T> run_bounded(async::Runtime& runtime, std::chrono::milliseconds bound,
                                      async::Task<IoResult<T>> task) {
  auto result = runtime.block_on_for(std::move(task), bound);
  if (result) return std::move(*result);
  if (result.error() == async::Abandoned::TimedOut)
    return platform::io_fail(platform::IoErrorKind::TimedOut, bound_exceeded_text(bound));
  return platform::io_fail(platform::IoErrorKind::Other, std::string(kStopping));
}

template <class T>
[[nodiscard]] IoResult<T> run_unbounded(async::Runtime& runtime, async::Task<IoResult<T>> task) {
  auto result = runtime.block_on(std::move(task));
  if (result) return std::move(*result);
  return platform::io_fail(platform::IoErrorKind::Other, std::string(kStopping));
}

}  // namespace mox::net::nethost
