#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "mox/platform/io_error.hpp"
#include "mox/platform/unique_fd.hpp"

// TCP client connections to literal addresses. Names are never resolved, so
// nothing here waits on a resolver.
namespace mox::platform::tcp {

// An IPv4 or IPv6 address with its port, ready for connect(2).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
};

// "A.B.C.D:PORT" or "[V6]:PORT" (a numeric scope id "%N" allowed inside the
// brackets); anything else, host names included, is none. Octets and ports
// are plain decimal; an octet with a leading zero is refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A connected stream, or TimedOut once `timeout` has passed without an answer.
// The descriptor is non-blocking and close-on-exec, so every write on it can
// be bounded (fd_io::write_all_until).
[[nodiscard]] IoResult<UniqueFd> connect(const SocketAddress& address,
                                         std::chrono::milliseconds timeout);

}  // namespace mox::platform::tcp
