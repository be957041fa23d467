#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/net/async.hpp"
#include "mox/net/peer_addr.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/proto/identity.hpp"

// The peer endpoint: a QUIC endpoint whose ids are ed25519 public keys, with
// connections selected by ALPN and bidirectional streams. This header is what
// the network asks of any implementation of it (the in-process transport for
// tests, the QUIC endpoint), and the thin layer the network uses on top.
//
// Every operation may be called from any task and concurrently; every
// operation that waits is abandoned cleanly when its task is cancelled.
namespace mox::net::endpoint {

using Bytes = std::vector<std::uint8_t>;

// One protocol per ALPN; a connection speaks only the one it was made with.
inline constexpr std::string_view kAlpnNet = "mox-core/net/0";
inline constexpr std::string_view kAlpnPair = "mox-core/pair/0";
inline constexpr std::string_view kAlpnPairMeet = "mox-core/pair-meet/0";

// The sending half of a stream. Dropped without finish, the stream is reset:
// the peer's reads fail.
class SendStream {
 public:
  virtual ~SendStream() = default;
  // Completes once every byte is queued, in order; the bytes stay valid until then.
  [[nodiscard]] virtual async::Task<platform::IoResult<>> write_all(
      std::span<const std::uint8_t> bytes) = 0;
  // The peer reads the end of the stream after the data; fails when the half
  // was already finished.
  [[nodiscard]] virtual async::Task<platform::IoResult<>> finish() = 0;
};

// The receiving half of a stream. Dropped, it stops the stream: the peer's
// writes fail.
class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // The next piece in stream order, at most `max` (> 0) bytes; none at the end.
  [[nodiscard]] virtual async::Task<platform::IoResult<std::optional<Bytes>>> read_chunk(
      std::size_t max) = 0;
  // Exactly `n` bytes; an end of stream before them is an error.
  [[nodiscard]] virtual async::Task<platform::IoResult<Bytes>> read_exact(std::size_t n) = 0;
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// One network path of a connection, as a snapshot.
struct PathInfo {
  TransportAddr remote;
  bool closed = false;
};

// Why a connection closed.
struct CloseReason {
  enum class Origin {
    Local,      // this side called close
    Peer,       // the peer called close; code and reason are the peer's
    Transport,  // the connection was lost or failed
  };
  Origin origin = Origin::Transport;
  std::uint64_t code = 0;
  Bytes reason;
  std::string detail;  // Transport: what failed

  std::string to_string() const;
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The key that the peer proved during the handshake.
  virtual EndpointId remote_id() const = 0;
  virtual std::vector<PathInfo> paths() const = 0;
  // The peer sees the stream once data or the end arrive on it.
  [[nodiscard]] virtual async::Task<platform::IoResult<BiStream>> open_bi() = 0;
  // The next stream the peer opened; fails for good once the connection is closed.
  [[nodiscard]] virtual async::Task<platform::IoResult<BiStream>> accept_bi() = 0;
  // Completes once the connection has closed, for any reason; every call
  // after that gives the same reason at once.
  virtual async::Task<CloseReason> closed() = 0;
  // The peer receives the code and reason; a closed connection stays as it is.
  virtual void close(std::uint64_t code, std::span<const std::uint8_t> reason) = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// A bound endpoint; handles are shared pointers, and every copy refers to the
// same endpoint.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Fixed for the endpoint's life.
  virtual EndpointId id() const = 0;
  // The own id with the addresses at which the endpoint can be reached now.
  virtual PeerAddr own_addr() const = 0;
  // Connects and waits for the handshake. The peer is authenticated as the
  // record's id and accepts only an ALPN it serves; an empty record is
  // resolved by the endpoint's own lookup of the id. The error is the
  // endpoint's own text.
  [[nodiscard]] virtual async::Task<std::expected<ConnectionPtr, std::string>> connect(
      PeerAddr addr, std::string alpn) = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Connect;
  std::string text;  // the endpoint's own text

  static EndpointError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  // "endpoint bind failed: {}", "connect failed: {}".
  std::string to_string() const;
};

// Tasks take their arguments by value, so that they may be handed on before
// they are awaited; the endpoint must outlive them.
[[nodiscard]] async::Task<std::expected<ConnectionPtr, EndpointError>> connect(Endpoint& endpoint,
                                                                               PeerAddr addr,
                                                                               std::string alpn);
// A mesh link: connect with kAlpnNet.
[[nodiscard]] async::Task<std::expected<ConnectionPtr, EndpointError>> dial_net(Endpoint& endpoint,
                                                                                PeerAddr addr);
// The own id as a key; an id that is not one is a broken invariant.
proto::identity::PublicKey id_to_key(const Endpoint& endpoint);
std::string node_id_hex(const Endpoint& endpoint);
// The peer's record as the connection sees it now: the remote id with the
// remote address of every open path; empty when every path is closed.
PeerAddr remote_addr(const Connection& connection);
// A remote id as a key; fatal, like id_to_key, when it is not one.
proto::identity::PublicKey key_of(const EndpointId& id);

}  // namespace mox::net::endpoint
