/*
 * Parses and prints socket addresses, leaving the address syntax to inet_pton and inet_ntop and
 * handling port and brackets itself. Parsing checks the port first, then picks the family by the
 * brackets. Printing puts the brackets back, so its output can be parsed again.
 */
#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "mox/net/peer_addr.hpp"
#include "mox/platform/text.hpp"

namespace mox::net::endpoint {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five characters hold the largest port, 65535; "000080" is turned down for its length.
  if (text.empty() || text.size() > 5 || text.front() == '+') return std::nullopt;
  const auto n = platform::text::parse_u64(text);
  if (!n || *n > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

}  // namespace

SocketAddr SocketAddr::v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  // The twelve bytes after an IPv4 address stay zero, since comparison covers all sixteen.
  SocketAddr addr{Family::V4, {}, port};
  std::memcpy(addr.ip.data(), ip.data(), ip.size());
  return addr;
}

SocketAddr SocketAddr::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  return SocketAddr{Family::V6, ip, port};
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  // The C parsers below stop at a NUL, which would let trailing bytes pass.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The last colon splits "[::1]:5" into "[::1]" and "5". Without brackets, "::1:5" leaves the
  // host "::1", which then fails as IPv4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);

  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    std::array<std::uint8_t, 16> ip{};
    if (::inet_pton(AF_INET6, inner.c_str(), ip.data()) != 1) return std::nullopt;
    return SocketAddr::v6(ip, *port);
  }
  const std::string dotted(host);
  std::array<std::uint8_t, 4> ip{};
  if (::inet_pton(AF_INET, dotted.c_str(), ip.data()) != 1) return std::nullopt;
  return SocketAddr::v4(ip, *port);
}

std::string to_string(const SocketAddr& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.family == SocketAddr::Family::V4) {
    ::inet_ntop(AF_INET, addr.ip.data(), text, sizeof text);
    return fmt::format("{}:{}", text, addr.port);
  }
  ::inet_ntop(AF_INET6, addr.ip.data(), text, sizeof text);
  return fmt::format("[{}]:{}", text, addr.port);
}

}  // namespace mox::net::endpoint
