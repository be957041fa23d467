#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/platform/local_socket.hpp"
#include "mox/record/record.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/msg.hpp"

// A bare broker client that reads frames through one large buffer and looks
// into them only as far as each figure needs.
namespace mox::bench {

namespace msg = wire::msg;
namespace net = wire::net;

class FrameClient {
 public:
  // Connects and says hello as a brain; a failure ends the benchmark.
  explicit FrameClient(const std::string& pipe);

  void send(std::string kind, record::json::Value payload);
  template <class T>
  void send_record(std::string kind, const T& payload) {
    send(std::move(kind), record::to_json(payload));
  }

  // The body of the next frame, valid until the next call; none at the end of
  // the stream or when nothing came within `timeout`.
  std::optional<std::string_view> next_body(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next frame of `kind`, dropping others.
  std::optional<std::string_view> next_of(
      std::string_view kind, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next frame of `kind`; the frames before it are kept for `next_body`.
  // A session's first output can come before the reply to its spawn.
  std::optional<std::string_view> reply_of(
      std::string_view kind, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  void close();
  int fd() const { return stream_->fd(); }

 private:
  bool fill(std::size_t wanted, std::chrono::milliseconds timeout);
  // The next frame of `kind`; the frames passed on the way go to `passed`, if given.
  std::optional<std::string_view> find(std::string_view kind, std::chrono::milliseconds timeout,
                                       std::deque<std::string>* passed);

  std::optional<platform::local_socket::Stream> stream_;
  std::deque<std::string> held_;
  std::string handed_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Fields of the compact bodies the broker writes.
std::string_view kind_of(std::string_view body);
std::optional<std::uint64_t> u64_field(std::string_view body, std::string_view name);
std::string_view text_field(std::string_view body, std::string_view name);
// The number of bytes a standard base64 text decodes to, without decoding it.
std::size_t b64_decoded_size(std::string_view text);

// Requests the benchmark sends.
msg::SpawnReq spawn_request(std::string program, std::vector<std::string> args);
msg::SubscribeReq subscribe_request(std::uint64_t session, std::uint64_t from_seq,
                                    net::AttachIntent intent);
msg::InputReq input_request(std::uint64_t session, std::string_view text);

// Sends "spawn" and gives the id from "spawned", dropping what comes before.
std::uint64_t spawn_session(FrameClient& client, const std::string& program,
                            std::vector<std::string> args);

}  // namespace mox::bench
