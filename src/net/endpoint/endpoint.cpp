/*
 * Wraps an endpoint's operations in the forms callers use: dialling with typed errors, keys and
 * hex ids taken from endpoint ids, and readable texts for failures and closures. Dialling goes
 * through connect, which turns the endpoint's own error into an EndpointError. The key helpers all
 * rest on key_of, which ends the process when an id is not a valid key.
 */
#include "mox/net/endpoint.hpp"

#include <fmt/format.h>

#include "mox/platform/fatal.hpp"

namespace mox::net::endpoint {

namespace identity = proto::identity;

namespace {

// The kinds as the error's debug form names them.
std::string debug_form(const identity::IdentityError::BadHex&) { return "BadHex"; }
std::string debug_form(const identity::IdentityError::BadLength& e) {
  // The doubled braces print as single ones: expected 32 and got 31 give "BadLength { expected:
  // 32, got: 31 }".
  return fmt::format("BadLength {{ expected: {}, got: {} }}", e.expected, e.got);
}
std::string debug_form(const identity::IdentityError::BadPublicKey&) { return "BadPublicKey"; }

// Copies the bytes unchanged, with no check that they are printable text.
std::string reason_text(const Bytes& reason) { return std::string(reason.begin(), reason.end()); }

}  // namespace

std::string CloseReason::to_string() const {
  switch (origin) {
    case Origin::Local:
      return "closed locally";
    case Origin::Peer:
      return fmt::format("closed by peer: {} {}", code, reason_text(reason));
    case Origin::Transport:
      return detail;
  }
  // Reached only for an origin that no case above names.
  return detail;
}

std::string EndpointError::to_string() const {
  return kind == Kind::Bind ? fmt::format("endpoint bind failed: {}", text)
                            : fmt::format("connect failed: {}", text);
}

async::Task<std::expected<ConnectionPtr, EndpointError>> connect(Endpoint& endpoint, PeerAddr addr,
                                                                 std::string alpn) {
  auto connection = co_await endpoint.connect(std::move(addr), std::move(alpn));
  if (!connection) co_return std::unexpected(EndpointError::connect(std::move(connection.error())));
  co_return std::move(*connection);
}

async::Task<std::expected<ConnectionPtr, EndpointError>> dial_net(Endpoint& endpoint,
                                                                  PeerAddr addr) {
  co_return co_await connect(endpoint, std::move(addr), std::string(kAlpnNet));
}

// The id must hold a valid key. A failure counts as a broken invariant, so callers get a key and
// have no error to handle.
identity::PublicKey key_of(const EndpointId& id) {
  auto key = identity::public_key_from_bytes(id.bytes);
  if (!key)
    platform::fatal(
        fmt::format("an endpoint id is always a valid ed25519 public key: {}",
                    std::visit([](const auto& k) { return debug_form(k); }, key.error().kind)));
  return *key;
}

identity::PublicKey id_to_key(const Endpoint& endpoint) { return key_of(endpoint.id()); }

std::string node_id_hex(const Endpoint& endpoint) {
  return identity::pubkey_hex(id_to_key(endpoint));
}

// The result always carries the peer's id; when no path is open its address set is empty.
PeerAddr remote_addr(const Connection& connection) {
  PeerAddr addr{connection.remote_id(), {}};
  for (const auto& path : connection.paths())
    if (!path.closed) addr.addrs.insert(path.remote);
  return addr;
}

}  // namespace mox::net::endpoint
