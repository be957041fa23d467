/*
 * Stands in for the network in broker tests by holding connections, streams and presence events in
 * maps behind one mutex. Bytes travel from send on one loopback stream to receive_locked on its
 * partner, which stores each chunk and then hands it to that stream's subscriber. Because chunks
 * and presence events stay stored, a later subscriber can be replayed from a seq it names and then
 * follow live. Sinks are written to while the mutex is held, so a sink must not call back into the
 * host on the same thread. The methods ending in _locked expect their caller to hold that mutex
 * already.
 */
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mox/wire/msg.hpp"
#include "mox/wire/net_host.hpp"

namespace mox::broker::testing {

namespace msg = wire::msg;
namespace net = wire::net;
using platform::IoResult;

// A network host in memory. Addresses are {"node_id": <64 hex digits>}; a
// dial to any such address succeeds unless the test made it fail. The
// loopback connection behaves as the real one: each stream opened on it is an
// in-process pair whose two ends are registered partner first, and bytes sent
// on one end arrive at the other in chunks of at most 65536 bytes. Streams of
// other connections have nobody behind them; what is sent on them is kept.
class FakeNetHost : public net::NetHost {
 public:
  // Only delivery to a partner is split by this: 150000 bytes sent at once arrive as chunks of
  // 65536, 65536 and 18928.
  static constexpr std::size_t kChunkLimit = 65536;

  static std::string node_hex(char digit) { return std::string(64, digit); }
  static record::json::Value addr_of(const std::string& node_id_hex) {
    return record::json::Value{{"node_id", node_id_hex}};
  }

  explicit FakeNetHost(std::string own_id = node_hex('a')) : own_id_(std::move(own_id)) {}

  std::string node_id_hex() const override { return own_id_; }
  record::json::Value local_addr() const override { return addr_of(own_id_); }
  // The loopback connection counts too, once dial_loopback has made it.
  std::uint64_t conn_count() const override {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }

  // Checks the shape alone, not the length or the digits of the id. The whole object is kept in
  // the PeerAddr, and dial relies on its "node_id" being a string.
  [[nodiscard]] std::expected<net::PeerAddr, std::string> parse_addr(
      const record::json::Value& value) const override {
    if (value.is_object() && value.contains("node_id") && value["node_id"].is_string())
      return net::PeerAddr{value};
    return std::unexpected("expected an object with a string node_id");
  }

  [[nodiscard]] IoResult<net::DialResult> dial(const net::PeerAddr& addr) override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so dials() includes attempts that failed. A failed dial
    // uses up no connection id and publishes no event.
    ++dials_;
    if (fail_dials_) return platform::io_fail(platform::IoErrorKind::Other, "peer unreachable");
    const std::uint64_t id = next_conn_++;
    const std::string remote = addr.json["node_id"].get<std::string>();
    conns_[id] = Conn{remote, addr.json};
    publish_locked("connected", id, remote);
    return net::DialResult{id, remote};
  }
  // The entry outlives the connection: close_conn leaves it, so conn_for_dial_op can name a
  // connection that is no longer held.
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override {
    std::lock_guard lock(mutex_);
    dial_ops_[op_id] = conn_id;
  }
  std::optional<std::uint64_t> conn_for_dial_op(std::uint64_t op_id) const override {
    std::lock_guard lock(mutex_);
    return lookup(dial_ops_, op_id);
  }
  std::optional<std::string> conn_remote_id(std::uint64_t conn_id) const override {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(conn_id);
    if (it == conns_.end()) return std::nullopt;
    return it->second.remote_id;
  }
  // Null has two meanings here, an unknown connection or the loopback one; conn_remote_id tells
  // them apart, as it gives the loopback's id and nullopt for an unknown one.
  record::json::Value conn_remote_addr(std::uint64_t conn_id) const override {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(conn_id);
    return it == conns_.end() ? record::json::Value(nullptr) : it->second.addr;
  }
  // The first call makes the connection and later calls return the same id. It ignores fail_dials,
  // does not add to dials() and publishes no "connected".
  net::DialResult dial_loopback() override {
    std::lock_guard lock(mutex_);
    if (!loopback_) {
      loopback_ = next_conn_++;
      conns_[*loopback_] = Conn{own_id_, nullptr};
    }
    return net::DialResult{*loopback_, own_id_};
  }

  [[nodiscard]] std::expected<std::string, net::PairError> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<net::PeerAddr>& responder) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so last_pair() shows the arguments of a refused call as
    // well.
    last_pair_ = PairCall{subnet, code, responder ? responder->json : record::json::Value(nullptr)};
    if (pair_failure_) return std::unexpected(*pair_failure_);
    return fmt::format("joined subnet '{}'", subnet);
  }

  [[nodiscard]] IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) override {
    std::lock_guard lock(mutex_);
    auto conn = conns_.find(conn_id);
    if (conn == conns_.end())
      return platform::io_fail(platform::IoErrorKind::NotFound,
                               fmt::format("no such conn {}", conn_id));
    // An empty loopback_ compares unequal to every id, so until dial_loopback has run each
    // connection takes this branch and its streams get no partner.
    if (conn_id != loopback_)
      return add_stream_locked(conn_id, conn->second.remote_id, true, std::nullopt);
    // The partner has to exist before the opened end can name it, and its own link is filled in
    // afterwards. On a fresh host the first loopback open makes partner 1 and opened 2, links them
    // both ways and returns 2.
    const std::uint64_t partner = add_stream_locked(conn_id, own_id_, false, std::nullopt);
    const std::uint64_t opened = add_stream_locked(conn_id, own_id_, true, partner);
    streams_[partner].partner = opened;
    return opened;
  }
  void record_open_op(std::uint64_t op_id, std::uint64_t stream_id) override {
    std::lock_guard lock(mutex_);
    open_ops_[op_id] = stream_id;
  }
  std::optional<std::uint64_t> stream_for_open_op(std::uint64_t op_id) const override {
    std::lock_guard lock(mutex_);
    return lookup(open_ops_, op_id);
  }
  // Keeps the bytes on the sending end whether or not there is a partner. With no partner,
  // `finish` changes nothing; with one, it marks the partner's end finished, not the sender's.
  // Empty `bytes` with `finish` set adds no chunk and delivers only the end of the stream.
  [[nodiscard]] IoResult<> send(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                bool finish) override {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end())
      return platform::io_fail(platform::IoErrorKind::NotFound,
                               fmt::format("no such stream {}", stream_id));
    it->second.sent.insert(it->second.sent.end(), bytes.begin(), bytes.end());
    ++sends_;
    if (!it->second.partner) return {};
    // Stream entries are not erased, so a partner id always finds its entry here.
    Stream& peer = streams_[*it->second.partner];
    for (std::size_t at = 0; at < bytes.size(); at += kChunkLimit)
      receive_locked(peer, bytes.subspan(at, std::min(kChunkLimit, bytes.size() - at)));
    if (finish) finish_locked(peer);
    return {};
  }
  // Lists in order of stream id, so a loopback partner comes before the end that was opened.
  // Streams of closed connections are still listed, and the seq shown counts chunks received, not
  // sent.
  std::vector<msg::NetStreamInfo> list_streams() const override {
    std::lock_guard lock(mutex_);
    std::vector<msg::NetStreamInfo> out;
    for (const auto& [id, s] : streams_)
      out.push_back(msg::NetStreamInfo{id, s.conn_id, s.remote_id, s.next_seq(), s.finished,
                                       s.initiated_locally});
    return out;
  }

  // Takes the place of any earlier subscriber without telling it. Replay and registration happen
  // under one lock, so no chunk can slip in between or arrive twice. With three chunks held and
  // `from_seq` 1, the sink gets seqs 1 and 2, then, if the stream is finished, an end marked 3.
  [[nodiscard]] IoResult<> subscribe_stream(std::uint64_t stream_id,
                                            std::shared_ptr<net::FrameSink> sink,
                                            std::uint64_t from_seq) override {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end())
      return platform::io_fail(platform::IoErrorKind::NotFound,
                               fmt::format("no such stream {}", stream_id));
    Stream& s = it->second;
    s.subscriber = std::move(sink);
    // A subscriber whose write fails has gone; the next one is sent what it missed.
    for (std::uint64_t seq = from_seq; seq < s.chunks.size(); ++seq)
      (void)s.subscriber->write_envelope(
          msg::build_net_stream_data_envelope(stream_id, seq, s.chunks[seq]));
    if (s.finished)
      (void)s.subscriber->write_envelope(
          msg::build_net_stream_eof_envelope(stream_id, s.next_seq()));
    return {};
  }
  // Event seqs start at 1, so a `from_seq` of 0 or 1 replays the whole history.
  void subscribe_presence(std::shared_ptr<net::FrameSink> sink, std::uint64_t from_seq) override {
    std::lock_guard lock(mutex_);
    presence_subscriber_ = std::move(sink);
    // A subscriber whose write fails has gone; the next one is sent what it missed.
    for (const auto& event : presence_)
      if (event.seq >= from_seq)
        (void)presence_subscriber_->write_envelope(msg::build_net_presence_envelope(event));
  }
  // Compares the sink's identity, so a subscriber that was already replaced cannot remove its
  // successor when it leaves late.
  void unsubscribe_stream(std::uint64_t stream_id, const net::FrameSink& sink) override {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(stream_id);
    if (it != streams_.end() && it->second.subscriber.get() == &sink) it->second.subscriber.reset();
  }
  void unsubscribe_presence(const net::FrameSink& sink) override {
    std::lock_guard lock(mutex_);
    if (presence_subscriber_.get() == &sink) presence_subscriber_.reset();
  }

  // Test controls and observations.
  void fail_dials(bool fail) {
    std::lock_guard lock(mutex_);
    fail_dials_ = fail;
  }
  void fail_pairing(std::optional<net::PairError> failure) {
    std::lock_guard lock(mutex_);
    pair_failure_ = std::move(failure);
  }
  // The connection closes: it is no longer held and "disconnected" is published.
  void close_conn(std::uint64_t conn_id) {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(conn_id);
    if (it == conns_.end()) return;
    // Must come before the erase, since the remote id passed here is a reference into the entry.
    // An unknown connection has returned above and publishes nothing.
    publish_locked("disconnected", conn_id, it->second.remote_id);
    conns_.erase(it);
  }
  int dials() const {
    std::lock_guard lock(mutex_);
    return dials_;
  }
  int sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
  }
  // Joins the bytes of every send on this end without their boundaries; an unknown stream and one
  // that sent nothing both give an empty vector.
  std::vector<std::uint8_t> sent_on(std::uint64_t stream_id) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? std::vector<std::uint8_t>{} : it->second.sent;
  }
  // Stays true after a failed write, because only unsubscribing clears the sink and only a new
  // subscription replaces it.
  bool has_stream_subscriber(std::uint64_t stream_id) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(stream_id);
    return it != streams_.end() && it->second.subscriber != nullptr;
  }
  bool has_presence_subscriber() const {
    std::lock_guard lock(mutex_);
    return presence_subscriber_ != nullptr;
  }
  struct PairCall {
    std::string subnet;
    std::string code;
    record::json::Value responder;
  };
  std::optional<PairCall> last_pair() const {
    std::lock_guard lock(mutex_);
    return last_pair_;
  }

 private:
  struct Conn {
    std::string remote_id;
    record::json::Value addr;  // null for the loopback connection
  };
  // One end of a stream: `chunks` holds what arrived at this end, `sent` what was sent from it,
  // and `finished` says that the partner has ended its sending.
  struct Stream {
    std::uint64_t id = 0;
    std::uint64_t conn_id = 0;
    std::string remote_id;
    bool initiated_locally = false;
    std::optional<std::uint64_t> partner;
    std::vector<std::vector<std::uint8_t>> chunks;  // chunk seq = its index
    bool finished = false;
    std::shared_ptr<net::FrameSink> subscriber;
    std::vector<std::uint8_t> sent;
    // Also the seq carried by the end-of-stream envelope, which is therefore one past the last
    // chunk's.
    std::uint64_t next_seq() const { return chunks.size(); }
  };

  // Takes no lock itself; both callers hold the mutex while the map is searched.
  template <class Map>
  static std::optional<std::uint64_t> lookup(const Map& map, std::uint64_t key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }

  std::uint64_t add_stream_locked(std::uint64_t conn_id, std::string remote, bool local,
                                  std::optional<std::uint64_t> partner) {
    const std::uint64_t id = next_stream_++;
    Stream& s = streams_[id];
    s.id = id;
    s.conn_id = conn_id;
    s.remote_id = std::move(remote);
    s.initiated_locally = local;
    s.partner = partner;
    return id;
  }
  void receive_locked(Stream& s, std::span<const std::uint8_t> bytes) {
    // Read before the chunk is added, as next_seq() is the size of `chunks` and would be one too
    // high afterwards.
    const std::uint64_t seq = s.next_seq();
    s.chunks.emplace_back(bytes.begin(), bytes.end());
    // A subscriber whose write fails has gone; the next one is sent what it missed.
    if (s.subscriber)
      (void)s.subscriber->write_envelope(msg::build_net_stream_data_envelope(s.id, seq, bytes));
  }
  void finish_locked(Stream& s) {
    // A repeated finish does nothing, so a subscriber is not sent a second end of stream.
    if (s.finished) return;
    s.finished = true;
    // A subscriber whose write fails has gone; the next one is sent what it missed.
    if (s.subscriber)
      (void)s.subscriber->write_envelope(msg::build_net_stream_eof_envelope(s.id, s.next_seq()));
  }
  // The event joins the history before it is written out, so it can be replayed even when there is
  // no subscriber yet.
  void publish_locked(std::string kind, std::uint64_t conn_id, const std::string& remote) {
    presence_.push_back(msg::NetPresenceEvent{next_presence_++, std::move(kind), conn_id, remote});
    // A subscriber whose write fails has gone; the next one is sent what it missed.
    if (presence_subscriber_)
      (void)presence_subscriber_->write_envelope(
          msg::build_net_presence_envelope(presence_.back()));
  }

  const std::string own_id_;
  // Mutable so that the const observers can lock it too; tests may call them while broker threads
  // use the host.
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Conn> conns_;
  std::map<std::uint64_t, Stream> streams_;
  std::map<std::uint64_t, std::uint64_t> dial_ops_;
  std::map<std::uint64_t, std::uint64_t> open_ops_;
  std::vector<msg::NetPresenceEvent> presence_;
  std::shared_ptr<net::FrameSink> presence_subscriber_;
  std::optional<std::uint64_t> loopback_;
  // Dialled and loopback connections draw from this one counter, so their ids never collide.
  std::uint64_t next_conn_ = 1;
  std::uint64_t next_stream_ = 1;
  std::uint64_t next_presence_ = 1;
  std::optional<net::PairError> pair_failure_;
  std::optional<PairCall> last_pair_;
  bool fail_dials_ = false;
  int dials_ = 0;
  int sends_ = 0;
};

}  // namespace mox::broker::testing
