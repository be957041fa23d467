#pragma once

#include <chrono>

#include "mox/platform/io_error.hpp"

// Waiting on the non-blocking pty master descriptors.
namespace mox::term::fd_wait {

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), at most `timeout`
// (negative: no limit). True when ready or hung up, false on time-out.
platform::IoResult<bool> until_ready(int fd, short events, std::chrono::microseconds timeout);

// True once every holder of the child side has closed it: the master then
// reports itself ready for ever, and takes no more input.
bool hung_up(int fd);

}  // namespace mox::term::fd_wait
