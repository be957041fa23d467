/*
 * Drains what the connection has to send. The loop picks a stream, lists its unsent bytes, lets
 * ngtcp2 write one datagram and hands that to the owner, until nothing is left or nothing more
 * fits. With no stream ready it still runs, so acknowledgements and handshake data go out.
 */
#include <algorithm>

#include "mox/platform/mutex.hpp"
#include "quic_conn.hpp"

// Flushing: everything the connection has to send, stream data first, into
// as many datagrams as ngtcp2 fills, then the timer set for what comes next.
namespace mox::net::quic {

std::shared_ptr<StreamBuffers> QuicConn::next_to_send(
    const std::vector<std::int64_t>& blocked) const {
  platform::LockGuard lock(mutex_);
  // The map is ordered by id, so the lowest ready stream goes first.
  for (const auto& [id, candidate] : streams_) {
    const bool has_data =
        candidate->sent < candidate->total || (candidate->fin_wanted && !candidate->fin_sent);
    if (has_data && !candidate->send_error &&
        std::find(blocked.begin(), blocked.end(), id) == blocked.end())
      return candidate;
  }
  return nullptr;
}

void QuicConn::flush() {
  if (is_closed()) return;
  if (packet_.size() < max_packet_ && ngtcp2_conn_get_handshake_completed(conn_.get()))
    packet_.resize(max_packet_);
  std::vector<std::int64_t> blocked;
  for (;;) {
    const std::shared_ptr<StreamBuffers> stream = next_to_send(blocked);
    std::vector<ngtcp2_vec> data;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (stream) {
      std::uint64_t offset = stream->base;
      for (auto& chunk : stream->chunks) {
        const std::uint64_t end = offset + chunk.size();
        if (end > stream->sent) {
          // With base 100, chunks of 50 and 60 and sent at 130, the first chunk gives its last 20
          // bytes and the second all 60.
          const std::size_t skip = stream->sent > offset ? stream->sent - offset : 0;
          data.push_back({chunk.data() + skip, chunk.size() - skip});
        }
        offset = end;
        if (data.size() == 16) break;
      }
      // If the loop stopped at 16 pieces with chunks left, offset is short of total and the FIN
      // waits. An empty stream passes with no pieces.
      if (stream->fin_wanted && offset == stream->total) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize accepted = -1;
    const auto n = ngtcp2_conn_writev_stream(
        conn_.get(), &storage.path, &info, packet_.data(), packet_.size(), &accepted, flags,
        stream ? stream->id : -1, data.data(), data.size(), now());
    if (n < 0) {
      if (stream && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Skipped for this flush only, so other streams still get their turn.
        blocked.push_back(stream->id);
        continue;
      }
      if (stream && n == NGTCP2_ERR_STREAM_SHUT_WR) {
        // The peer asked us to stop; ngtcp2 has reset the stream.
        platform::LockGuard lock(mutex_);
        // The error also stops next_to_send() from choosing this stream again.
        stream->send_error = "stream stopped by peer";
        changed_.notify_all(mutex_);
        continue;
      }
      fail(static_cast<int>(n));
      return;
    }
    // A count of 0 can mean a FIN alone was taken; -1 means the packet held nothing of this
    // stream. After a partial take, sent is below total and fin_sent stays false.
    if (stream && accepted >= 0) {
      stream->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->total) {
        stream->fin_sent = true;
      }
    }
    if (n == 0) {
      if (stream && accepted < 0) {
        // Nothing fitted now (congestion); try again when the timer or an ack comes.
        break;
      }
      if (!stream) break;
      continue;
    }
    owner_.send_datagram(setup_.remote, {packet_.data(), static_cast<std::size_t>(n)});
  }
  arm_timer();
}

}  // namespace mox::net::quic
