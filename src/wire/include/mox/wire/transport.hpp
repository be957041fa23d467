#pragma once

#include <string_view>

#include "mox/platform/io_error.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/wire/transport_hello.hpp"

// The daemon's pipes on local sockets.
namespace mox::wire::transport {

// The one listener of a pipe name.
[[nodiscard]] platform::IoResult<platform::local_socket::Listener> bind_listener(
    std::string_view pipe_name);
// One attempt: not-found at once when nobody serves the name.
[[nodiscard]] platform::IoResult<platform::local_socket::Stream> connect(
    std::string_view pipe_name);
// The same in the folder of another user's pipes.
[[nodiscard]] platform::IoResult<platform::local_socket::Stream> connect(
    std::string_view pipe_name, const platform::local_socket::SocketDir& dir);

}  // namespace mox::wire::transport
