/*
 * Parses numeric host:port text into socket addresses and opens TCP connections within a time
 * limit. parse_socket_address splits off the port and picks IPv6 for a bracketed host, IPv4
 * otherwise; host names are not resolved. connect starts the attempt on a non-blocking socket,
 * waits until it is writable, then asks the socket how the attempt ended.
 */
#include "mox/platform/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/text.hpp"

namespace mox::platform::tcp {

namespace {

// Plain decimal digits, none missing, at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
  // Checked before parse_u64, so a sign or a blank fails here whatever that function accepts.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto value = text::parse_u64(digits);
  if (!value || *value > max) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  // The limit makes the cast below lossless: 65535 passes and 65536 fails. Port 0 is accepted.
  auto port = parse_decimal(digits, std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

template <class Address>
SocketAddress wrap(const Address& address) {
  static_assert(sizeof(Address) <= sizeof(sockaddr_storage));
  SocketAddress result;
  // The storage is large enough for either family; `length` records how much of it the socket
  // calls should read.
  std::memcpy(&result.storage, &address, sizeof address);
  result.length = sizeof address;
  return result;
}

std::optional<SocketAddress> parse_v4(std::string_view host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // The copy into a string supplies the terminating NUL that inet_pton needs and a view lacks.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1) return std::nullopt;
  return wrap(address);
}

std::optional<SocketAddress> parse_v6(std::string_view host, std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  // The scope is cut off first because inet_pton does not take it. Only a number is accepted: `%2`
  // gives scope 2, while a bare `%` or an interface name fails.
  if (auto percent = host.find('%'); percent != std::string_view::npos) {
    auto scope = parse_decimal(host.substr(percent + 1), std::numeric_limits<std::uint32_t>::max());
    if (!scope) return std::nullopt;
    address.sin6_scope_id = static_cast<std::uint32_t>(*scope);
    host = host.substr(0, percent);
  }
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &address.sin6_addr) != 1)
    return std::nullopt;
  return wrap(address);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // inet_pton stops at a NUL, which would let the bytes after it pass.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The last colon is the one before the port, since an IPv6 host has colons of its own. Without
  // brackets such a host goes to parse_v4 and fails there.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return std::nullopt;
    return parse_v6(host.substr(1, host.size() - 2), *port);
  }
  return parse_v4(host, *port);
}

IoResult<UniqueFd> connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  // The socket is still non-blocking when the caller gets it. On each error return its UniqueFd
  // closes it.
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(IoError::last_os_error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0)
    return fd;
  // A connect cut short by a signal goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(IoError::last_os_error());
  auto ready = fd_io::wait_writable(fd.get(), timeout);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return io_fail(IoErrorKind::TimedOut, "connection timed out");
  // Writable only means that the attempt is over. SO_ERROR tells a refused connection, as an errno
  // value, from an established one, as 0.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return std::unexpected(IoError::last_os_error());
  if (error != 0) return std::unexpected(IoError::from_errno(error));
  return fd;
}

}  // namespace mox::platform::tcp
