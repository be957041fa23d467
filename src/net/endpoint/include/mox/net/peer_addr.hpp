#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "mox/proto/identity.hpp"
#include "mox/record/json.hpp"

// Endpoint ids and the address record of a peer endpoint, with the JSON form
// in which records cross wires and files.
namespace mox::net::endpoint {

// The 32 bytes of the ed25519 public key that names an endpoint; a
// connection's remote id is the key that the peer proved.
struct EndpointId {
  proto::identity::KeyBytes bytes{};
  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;
};

// Fails unless the bytes are a valid ed25519 public key.
[[nodiscard]] std::expected<EndpointId, proto::identity::IdentityError> endpoint_id_from_bytes(
    const proto::identity::KeyBytes& bytes);
EndpointId endpoint_id_of(const proto::identity::PublicKey& key);
// 64 lower-case hexadecimal digits.
std::string id_hex(const EndpointId& id);

// An IP socket address. Ordered IPv4 before IPv6, then by address bytes, then
// by port.
struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // an IPv4 address in the first four bytes
  std::uint16_t port = 0;

  static SocketAddr v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port);
  static SocketAddr v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port);
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

// "1.2.3.4:5" or "[::1]:5"; no IPv6 scope.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
std::string to_string(const SocketAddr& addr);

struct RelayUrl {
  std::string url;
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;
};

// The QUIC endpoint's own form of an address of a custom transport; this
// system never makes one, it only carries them.
struct CustomAddr {
  std::string text;
  friend auto operator<=>(const CustomAddr&, const CustomAddr&) = default;
};

// Ordered relay addresses first, then IP addresses, then custom ones.
using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

// The address record of one endpoint; a record without transport addresses
// is empty, and a connect then finds the endpoint by its id.
struct PeerAddr {
  EndpointId id;
  std::set<TransportAddr> addrs;

  bool empty() const { return addrs.empty(); }
  friend bool operator==(const PeerAddr&, const PeerAddr&) = default;
};

// {"id": hex, "addrs": [{"Relay": url} | {"Ip": "1.2.3.4:5"} | {"Custom": text}, ...]},
// the addresses in the set's order.
record::json::Value to_json(const PeerAddr& addr);
// The same form; the addresses go into the set, so their order does not
// matter and duplicates collapse. The id must be a valid ed25519 public key.
[[nodiscard]] std::expected<PeerAddr, std::string> peer_addr_from_json(
    const record::json::Value& value);
// The form as JSON text.
[[nodiscard]] std::expected<PeerAddr, std::string> peer_addr_from_text(std::string_view text);

}  // namespace mox::net::endpoint
