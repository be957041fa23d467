/*
 * Opens the listening or the connecting end of a named local socket by passing the call to
 * platform::local_socket and returning its result, error included, as it is.
 */
#include "mox/wire/transport.hpp"

namespace mox::wire::transport {

using platform::IoResult;

IoResult<platform::local_socket::Listener> bind_listener(std::string_view pipe_name) {
  return platform::local_socket::Listener::bind(pipe_name);
}

IoResult<platform::local_socket::Stream> connect(std::string_view pipe_name) {
  return platform::local_socket::connect(pipe_name);
}

IoResult<platform::local_socket::Stream> connect(std::string_view pipe_name,
                                                 const platform::local_socket::SocketDir& dir) {
  return platform::local_socket::connect(pipe_name, dir);
}

}  // namespace mox::wire::transport
