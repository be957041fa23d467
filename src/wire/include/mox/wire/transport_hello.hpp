#pragma once

#include <chrono>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/wire/frame.hpp"

// The two halves of the one-way hello: the listening side never answers, so a
// refused hello is seen by the peer only when its next read or write fails.
namespace mox::wire::transport {

// The largest hello frame read: a hello is a few dozen bytes, and a peer that
// has not said hello must not make the reader wait for 16 MiB.
inline constexpr std::uint32_t kMaxHelloLen = 64 * 1024;
// How long a listening side waits for a new connection's hello before it
// closes the connection.
inline constexpr std::chrono::seconds kHelloTimeout{10};

// Checks a connection's first frame as accept_hello does; every failure is
// invalid data.
[[nodiscard]] platform::IoResult<frame::Hello> check_hello(const frame::Envelope& envelope,
                                                           frame::Role expected);

// Reads the connection's first frame and checks it: kind "hello", a Hello
// payload, a version of at least MIN_PROTOCOL_VERSION and the expected role.
// Frame read errors come back unchanged (a longer frame is "frame too large",
// a hello not whole by the deadline a time-out); every check failure is
// invalid data.
[[nodiscard]] platform::IoResult<frame::Hello> accept_hello(
    int fd, frame::Role expected,
    platform::fd_io::Clock::time_point deadline = platform::fd_io::Clock::time_point::max());

// Writes the hello frame and returns at once: no answer comes.
[[nodiscard]] platform::IoResult<> send_hello(int fd, frame::Role role);

}  // namespace mox::wire::transport
