#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/proto/identity.hpp"

// The peer endpoint over QUIC: UDP, TLS 1.3 with ed25519 raw public keys on
// both sides (the key is the endpoint's id), connections selected by ALPN.
// Every connection is owned by the runtime's thread; the endpoint's
// operations are tasks on that runtime.
namespace mox::net::quic {

// A record in the lookup folder larger than this is unreadable: one holds an
// id and a few addresses.
inline constexpr std::size_t kMaxLookupRecordBytes = std::size_t{64} << 10;

class QuicEndpoint : public endpoint::Endpoint {
 public:
  struct Options {
    std::vector<std::string> alpns;  // the protocols accepted connections may use
    endpoint::SocketAddr bind;       // port 0: any free port
    // A connection with nothing heard for this long closes.
    std::chrono::milliseconds idle_timeout{30000};
    // A connection whose handshake has not ended after this long fails.
    std::chrono::milliseconds handshake_timeout{10000};
    // Where a record without transport addresses is looked up: a folder of
    // "{id_hex}.json" address records, regular files (links followed) of at
    // most kMaxLookupRecordBytes. None: such a record cannot be dialled.
    std::optional<std::filesystem::path> lookup_dir;
    // The key whose public half is the endpoint's id, normally the machine's
    // node key (store::nodeid::load_node_key). None: a fresh key pair.
    std::optional<proto::identity::SigningKey> key;
  };
  // Binds a UDP socket on the runtime; the error is the endpoint's own text.
  // The endpoint's tasks may be awaited from any runtime: each runs its part
  // on this one.
  [[nodiscard]] static std::expected<std::shared_ptr<QuicEndpoint>, std::string> bind(
      async::Runtime& runtime, Options options);

  // The next connection a peer made with `alpn`, which the endpoint must serve.
  [[nodiscard]] virtual async::Task<platform::IoResult<endpoint::ConnectionPtr>> accept(
      std::string alpn) = 0;
  // Closes every connection and the socket.
  virtual void shutdown() = 0;
};

}  // namespace mox::net::quic
