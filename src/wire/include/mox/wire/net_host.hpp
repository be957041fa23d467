#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mox/platform/io_error.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/msg_stream.hpp"
#include "mox/wire/net_types.hpp"

// What the broker asks of the network host. The host lives in the network
// library; the broker holds at most one, for its whole life, and calls it from
// its connection threads, each call blocking that thread until the host answers.
namespace mox::wire::net {

// One broker connection as the host sees it: a place to write whole frames.
// The broker's connection writer implements it by taking the connection's
// writer lock around one frame. Subscribers are told apart by identity.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  [[nodiscard]] virtual platform::IoResult<> write_envelope(const frame::Envelope& envelope) = 0;
};

// A held connection: its id in the host and the peer's node id as 64
// lower-case hexadecimal digits.
struct DialResult {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

class NetHost {
 public:
  virtual ~NetHost() = default;

  // The own node id, 64 lower-case hexadecimal digits.
  virtual std::string node_id_hex() const = 0;
  // The own node's address record; null when it cannot be rendered.
  virtual record::json::Value local_addr() const = 0;
  // Connections held now, the loopback one included.
  virtual std::uint64_t conn_count() const = 0;

  // Turns a JSON value from a request into an address record, or gives the
  // reader's text ("bad net-dial addr: {}" is the broker's prefix).
  [[nodiscard]] virtual std::expected<PeerAddr, std::string> parse_addr(
      const record::json::Value& value) const = 0;

  // Dials under the per-operation bound; on success the connection is held
  // and a "connected" presence event is published.
  [[nodiscard]] virtual platform::IoResult<DialResult> dial(const PeerAddr& addr) = 0;
  // Remembers, in memory only, which connection a journaled dial produced.
  virtual void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) = 0;
  virtual std::optional<std::uint64_t> conn_for_dial_op(std::uint64_t op_id) const = 0;
  // None once the host no longer holds the connection.
  virtual std::optional<std::string> conn_remote_id(std::uint64_t conn_id) const = 0;
  // Null when the connection is not held, is the loopback one or has no address.
  virtual record::json::Value conn_remote_addr(std::uint64_t conn_id) const = 0;
  // The one loopback connection, created on first use; no presence event.
  virtual DialResult dial_loopback() = 0;

  // Runs the joiner side of a pairing ceremony, without the per-operation
  // bound; on success the text "joined subnet '{}'".
  [[nodiscard]] virtual std::expected<std::string, PairError> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<PeerAddr>& responder) = 0;

  // "no such conn {}" for a connection the host does not hold.
  [[nodiscard]] virtual platform::IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) = 0;
  virtual void record_open_op(std::uint64_t op_id, std::uint64_t stream_id) = 0;
  virtual std::optional<std::uint64_t> stream_for_open_op(std::uint64_t op_id) const = 0;
  // Writes the bytes, then finishes the sending side when `finish` is set;
  // "no such stream {}" for a stream the host does not hold.
  [[nodiscard]] virtual platform::IoResult<> send(std::uint64_t stream_id,
                                                  std::span<const std::uint8_t> bytes,
                                                  bool finish) = 0;
  // One entry per held stream, in no fixed order.
  virtual std::vector<msg::NetStreamInfo> list_streams() const = 0;

  // Makes `sink` the stream's one subscriber and writes the held chunks with
  // seq >= from_seq, then "net-stream-eof" when the stream has finished.
  [[nodiscard]] virtual platform::IoResult<> subscribe_stream(std::uint64_t stream_id,
                                                              std::shared_ptr<FrameSink> sink,
                                                              std::uint64_t from_seq) = 0;
  // Makes `sink` the one presence subscriber and writes the held events with
  // seq >= from_seq.
  virtual void subscribe_presence(std::shared_ptr<FrameSink> sink, std::uint64_t from_seq) = 0;
  // Clear a subscription only where `sink` is still the subscriber; an
  // unknown stream id is ignored.
  virtual void unsubscribe_stream(std::uint64_t stream_id, const FrameSink& sink) = 0;
  virtual void unsubscribe_presence(const FrameSink& sink) = 0;
};

}  // namespace mox::wire::net
