#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mox/net/async_condition.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "quic_ngtcp2.hpp"
#include "quic_tls.hpp"

// One QUIC connection and its streams. Everything here runs on the runtime's
// thread but the queries of its remote id and paths and the waits for its
// handshake, accepted streams and close, which may come from any thread; the
// mutex guards what those read, and the condition tasks wait on. Its parts
// live in files of their own: set-up and queries (quic_conn.cpp), packet
// intake and the timer (quic_conn_intake.cpp), flushing (quic_conn_flush.cpp),
// stream I/O (quic_conn_streams.cpp), the library's callbacks
// (quic_callbacks.cpp) and closing (quic_conn_close.cpp).
namespace mox::net::quic {

// The length of every connection id this endpoint issues; the endpoint reads
// incoming packets' ids by it.
inline constexpr std::size_t kCidLength = 18;
// The largest datagram any path carries.
inline constexpr std::size_t kMaxPacket = 1452;

using CidKey = std::string;
CidKey cid_key(const std::uint8_t* data, std::size_t size);
// A fresh id of kCidLength bytes.
ngtcp2_cid random_cid();

// What a connection needs of the endpoint that owns its socket.
class ConnOwner {
 public:
  virtual ~ConnOwner() = default;
  virtual void send_datagram(const asio::ip::udp::endpoint& to,
                             std::span<const std::uint8_t> bytes) = 0;
  virtual void add_cid(const CidKey& cid, const std::shared_ptr<class QuicConn>& conn) = 0;
  // A handshake finished on an accepted connection.
  virtual void accepted(std::string alpn, std::shared_ptr<class QuicConn> conn) = 0;
  virtual void forget(const QuicConn& conn) = 0;
};

// What one stream of the connection holds in each direction.
struct StreamBuffers {
  std::int64_t id = -1;
  // Receiving: pieces in stream order, the first one taken up to inbox_head.
  std::deque<endpoint::Bytes> inbox;
  std::size_t inbox_head = 0;
  bool fin = false;
  std::optional<std::string> recv_error;
  // Sending: chunks kept until the peer acknowledged them.
  std::deque<endpoint::Bytes> chunks;
  std::uint64_t base = 0;   // stream offset of the first chunk
  std::uint64_t sent = 0;   // offset up to which ngtcp2 has the data
  std::uint64_t total = 0;  // offset of the end of the queued data
  std::uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  std::optional<std::string> send_error;

  // Up to `max` bytes from the front of the inbox, which is not empty.
  endpoint::Bytes take(std::size_t max);
};

class QuicConn : public endpoint::Connection, public std::enable_shared_from_this<QuicConn> {
 public:
  // What a server learned from a client's Initial that answered its Retry.
  struct Retried {
    ngtcp2_cid original_dcid{};  // of the client's first Initial, from the token
    endpoint::Bytes token;
  };
  struct Setup {
    bool server = false;
    asio::ip::udp::endpoint local;
    asio::ip::udp::endpoint remote;
    std::vector<std::string> alpns;                // offered (client) or served
    std::optional<endpoint::EndpointId> expected;  // client: the id the record names
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds handshake_timeout;
    std::optional<Retried> retried{};  // server: the address was proved by a Retry
  };
  [[nodiscard]] static std::expected<std::shared_ptr<QuicConn>, std::string> make(
      async::Executor executor, std::shared_ptr<tls::Identity> identity, ConnOwner& owner,
      Setup setup, const ngtcp2_pkt_hd* initial);

  endpoint::EndpointId remote_id() const override;
  std::vector<endpoint::PathInfo> paths() const override;
  [[nodiscard]] async::Task<platform::IoResult<endpoint::BiStream>> open_bi() override;
  [[nodiscard]] async::Task<platform::IoResult<endpoint::BiStream>> accept_bi() override;
  async::Task<endpoint::CloseReason> closed() override;
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override;

  // Waits for the end of the handshake; the failure is the reason it closed.
  [[nodiscard]] async::Task<std::expected<void, std::string>> handshake();
  void on_datagram(std::span<const std::uint8_t> bytes);
  void close_now(std::uint64_t code, std::span<const std::uint8_t> reason);
  const std::vector<CidKey>& cids() const { return cids_; }

  // For the stream halves; like the connection's own tasks they may be
  // awaited from any runtime.
  [[nodiscard]] async::Task<platform::IoResult<>> write(std::shared_ptr<StreamBuffers> stream,
                                                        std::span<const std::uint8_t> bytes);
  [[nodiscard]] async::Task<platform::IoResult<>> finish(std::shared_ptr<StreamBuffers> stream);
  [[nodiscard]] async::Task<platform::IoResult<std::optional<endpoint::Bytes>>> read(
      std::shared_ptr<StreamBuffers> stream, std::size_t max);
  void drop_send(std::shared_ptr<StreamBuffers> stream);
  void drop_recv(std::shared_ptr<StreamBuffers> stream);

  // What ngtcp2 and GnuTLS report through their callbacks (quic_callbacks.cpp).
  ngtcp2_conn* raw_conn() const { return conn_.get(); }
  // Takes the id the peer's certificate presents: 0, or GnuTLS's error when it is refused.
  int check_peer();
  void on_new_cid(const ngtcp2_cid& cid);
  // 0, or ngtcp2's error for a handshake that agreed on no protocol.
  int on_handshake_completed();
  // A stream the peer opened.
  void on_stream_open(std::int64_t id);
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size);
  void on_stream_reset(std::int64_t id);
  void on_stream_close(std::int64_t id);
  // The peer allows more streams or more data on one.
  void on_more_credit();

 private:
  // The tasks above as they run on the runtime's thread.
  [[nodiscard]] async::Task<platform::IoResult<endpoint::BiStream>> open_bi_here();
  [[nodiscard]] async::Task<platform::IoResult<>> write_here(std::shared_ptr<StreamBuffers> stream,
                                                             std::span<const std::uint8_t> bytes);
  [[nodiscard]] async::Task<platform::IoResult<>> finish_here(
      std::shared_ptr<StreamBuffers> stream);
  [[nodiscard]] async::Task<platform::IoResult<std::optional<endpoint::Bytes>>> read_here(
      std::shared_ptr<StreamBuffers> stream, std::size_t max);

  QuicConn(async::Executor executor, std::shared_ptr<tls::Identity> identity, ConnOwner& owner,
           Setup setup);
  [[nodiscard]] std::expected<void, std::string> start(const ngtcp2_pkt_hd* initial);
  endpoint::BiStream halves(std::shared_ptr<StreamBuffers> stream);
  // The stream that has data or a FIN to send and is not blocked, if any.
  std::shared_ptr<StreamBuffers> next_to_send(const std::vector<std::int64_t>& blocked) const
      MOX_EXCLUDES(mutex_);
  // Whether the connection has closed, after which it sends and takes in nothing more.
  bool is_closed() const MOX_EXCLUDES(mutex_);
  void flush();
  void arm_timer();
  void on_timer();
  void fail(int error);
  // Writes a CONNECTION_CLOSE with `error` and sends it.
  void send_connection_close(const ngtcp2_connection_close_error& error);
  void finish_close(endpoint::CloseReason reason) MOX_EXCLUDES(mutex_);
  // The stream of `id`, if it is still open.
  std::shared_ptr<StreamBuffers> stream_of(std::int64_t id) const MOX_REQUIRES(mutex_);

  async::Executor executor_;
  std::shared_ptr<tls::Identity> identity_;
  ConnOwner& owner_;
  Setup setup_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_for_ = UINT64_MAX;  // when the timer is set to expire; none: not set
  // The datagram being written: of a handshake's size until the handshake is
  // done, so that a connection that never gets there holds no large buffer.
  std::vector<std::uint8_t> packet_;
  std::size_t max_packet_ = 0;  // what packet_ grows to once the handshake is done
  std::vector<CidKey> cids_;
  std::string peer_problem_;

  mutable platform::Mutex mutex_;
  async::AsyncCondition changed_;
  bool handshake_done_ MOX_GUARDED_BY(mutex_) = false;
  std::optional<endpoint::EndpointId> remote_id_ MOX_GUARDED_BY(mutex_);
  std::optional<endpoint::CloseReason> close_reason_ MOX_GUARDED_BY(mutex_);
  // A stream's buffers are touched only on the runtime's thread.
  std::map<std::int64_t, std::shared_ptr<StreamBuffers>> streams_ MOX_GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<StreamBuffers>> incoming_ MOX_GUARDED_BY(mutex_);

  // Last, so that the connection goes first, while its session and every
  // other member it may call back into still stand.
  tls::Session session_;
  Ngtcp2Conn conn_;
};

// The handle a caller gets: dropping the last one closes the connection, as
// closing it with code 0 would.
endpoint::ConnectionPtr handle_of(std::shared_ptr<QuicConn> conn);

}  // namespace mox::net::quic
