/*
 * Implements the two halves of a stream as thin objects over one QuicConn and one shared
 * StreamBuffers. Calls go on to the connection, which does the work on its executor; read_exact()
 * alone adds logic, by repeating reads until it has enough.
 */
#include <fmt/format.h>

#include "quic_conn.hpp"

namespace mox::net::quic {

using endpoint::Bytes;
using platform::IoResult;

namespace {

// The halves keep the connection alive; dropped unfinished they reset or stop
// their stream.
class QuicSend final : public endpoint::SendStream {
 public:
  QuicSend(std::shared_ptr<QuicConn> conn, std::shared_ptr<StreamBuffers> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  // Runs after a finish() as well; drop_send() sees that the stream was finished and then does
  // nothing.
  ~QuicSend() override { conn_->drop_send(stream_); }

  // The bytes are not copied up front, so the caller keeps them alive until the task is done.
  [[nodiscard]] async::Task<IoResult<>> write_all(std::span<const std::uint8_t> bytes) override {
    return conn_->write(stream_, bytes);
  }
  [[nodiscard]] async::Task<IoResult<>> finish() override { return conn_->finish(stream_); }

 private:
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<StreamBuffers> stream_;
};

class QuicRecv final : public endpoint::RecvStream {
 public:
  QuicRecv(std::shared_ptr<QuicConn> conn, std::shared_ptr<StreamBuffers> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~QuicRecv() override { conn_->drop_recv(stream_); }

  [[nodiscard]] async::Task<IoResult<std::optional<Bytes>>> read_chunk(std::size_t max) override {
    return conn_->read(stream_, max);
  }

  [[nodiscard]] async::Task<IoResult<Bytes>> read_exact(std::size_t n) override {
    Bytes bytes;
    bytes.reserve(n);
    while (bytes.size() < n) {
      // Asks only for what is missing, so that later bytes stay for the next read: for n = 10, a
      // chunk of 4 is followed by a request for 6. An end or error midway discards the bytes
      // gathered so far.
      auto chunk = co_await conn_->read(stream_, n - bytes.size());
      if (!chunk) co_return std::unexpected(std::move(chunk.error()));
      if (!*chunk) {
        co_return platform::io_fail(
            platform::IoErrorKind::UnexpectedEof,
            fmt::format("stream ended after {} of {} bytes", bytes.size(), n));
      }
      bytes.insert(bytes.end(), (*chunk)->begin(), (*chunk)->end());
    }
    co_return bytes;
  }

 private:
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<StreamBuffers> stream_;
};

}  // namespace

endpoint::BiStream QuicConn::halves(std::shared_ptr<StreamBuffers> stream) {
  return {std::make_unique<QuicSend>(shared_from_this(), stream),
          std::make_unique<QuicRecv>(shared_from_this(), stream)};
}

}  // namespace mox::net::quic
