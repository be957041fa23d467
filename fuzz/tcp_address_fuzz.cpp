// The reader of literal TCP addresses ("A.B.C.D:PORT", "[V6%SCOPE]:PORT"): an
// address read holds no NUL (which the C parsers would stop at), has the
// family its brackets say and the port its last digits say, and written in
// its standard form reads back to the same socket address.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mox/platform/tcp.hpp"
#include "mox/platform/text.hpp"

namespace {

using namespace mox;
using platform::tcp::SocketAddress;

std::string standard_form(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address.storage);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  std::string scope = v6.sin6_scope_id == 0 ? "" : "%" + std::to_string(v6.sin6_scope_id);
  return "[" + std::string(host) + scope + "]:" + std::to_string(ntohs(v6.sin6_port));
}

std::uint16_t port_of(const SocketAddress& address) {
  return ntohs(address.family() == AF_INET
                   ? reinterpret_cast<const sockaddr_in&>(address.storage).sin_port
                   : reinterpret_cast<const sockaddr_in6&>(address.storage).sin6_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto address = platform::tcp::parse_socket_address(text);
  if (!address) return 0;
  fuzz::check(text.find('\0') == std::string_view::npos, "an address read holds no NUL");
  const bool bracketed = text.starts_with('[');
  fuzz::check(address->family() == (bracketed ? AF_INET6 : AF_INET), "the brackets say the family");
  fuzz::check(address->length == (bracketed ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
              "the length fits the family");
  const auto port = platform::text::parse_u64(text.substr(text.rfind(':') + 1));
  fuzz::check(port && *port == port_of(*address), "the last digits are the port");

  const std::string standard = standard_form(*address);
  const auto again = platform::tcp::parse_socket_address(standard);
  fuzz::check(again.has_value(), "the standard form reads");
  fuzz::check(again->length == address->length &&
                  std::memcmp(&again->storage, &address->storage, address->length) == 0,
              "the standard form reads to the same address");
  return 0;
}
