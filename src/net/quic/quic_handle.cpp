/*
 * Wraps a QuicConn in the handle that callers get, passing calls straight through and closing the
 * connection with code 0 when the last reference to the handle goes.
 */
#include "quic_conn.hpp"

namespace mox::net::quic {

namespace {

// What the caller holds of a connection; the endpoint and the stream halves
// hold the connection itself.
class QuicHandle final : public endpoint::Connection {
 public:
  explicit QuicHandle(std::shared_ptr<QuicConn> conn) : conn_(std::move(conn)) {}
  // This runs after an explicit close() as well. Stream halves do not hold the handle, so dropping
  // it closes the connection under streams still in use.
  ~QuicHandle() override { conn_->close(0, {}); }

  endpoint::EndpointId remote_id() const override { return conn_->remote_id(); }
  std::vector<endpoint::PathInfo> paths() const override { return conn_->paths(); }
  [[nodiscard]] async::Task<platform::IoResult<endpoint::BiStream>> open_bi() override {
    return conn_->open_bi();
  }
  [[nodiscard]] async::Task<platform::IoResult<endpoint::BiStream>> accept_bi() override {
    return conn_->accept_bi();
  }
  async::Task<endpoint::CloseReason> closed() override { return conn_->closed(); }
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override {
    conn_->close(code, reason);
  }

 private:
  std::shared_ptr<QuicConn> conn_;
};

}  // namespace

// Make one handle per connection: with two, the first to go would close the connection for the
// other.
endpoint::ConnectionPtr handle_of(std::shared_ptr<QuicConn> conn) {
  return std::make_shared<QuicHandle>(std::move(conn));
}

}  // namespace mox::net::quic
