#pragma once

#include "mox/platform/io_error.hpp"
#include "mox/wire/frame.hpp"

// The two halves of the one-way hello: the listening side never answers, so a
// refused hello is seen by the peer only when its next read or write fails.
namespace mox::wire::transport {

using platform::IoResult;

// Reads the connection's first frame and checks it: kind "hello", a Hello
// payload, a version of at least MIN_PROTOCOL_VERSION and the expected role.
// Frame read errors come back unchanged; every check failure is invalid data.
IoResult<frame::Hello> accept_hello(int fd, frame::Role expected);

// Writes the hello frame and returns at once: no answer comes.
IoResult<> send_hello(int fd, frame::Role role);

}  // namespace mox::wire::transport
