#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/platform/local_socket.hpp"
#include "mox/record/record.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/msg.hpp"

// The one protocol client of the tests and the bench: either end of a
// connection, writing frames whole and reading them through one large buffer,
// each body looked into only as far as its reader asks. A connection, hello
// or write that fails ends the program, as a test or a measure wants.
namespace mox::wire::client {

// How long a read may wait; none: the client's patience.
using Timeout = std::optional<std::chrono::milliseconds>;

// What a search for one kind does with the frames it meets first.
enum class Passed { Dropped, Kept };

class FrameClient {
 public:
  static constexpr std::chrono::milliseconds kPatience{5000};

  // Connects to the pipe and says hello in `role`.
  explicit FrameClient(std::string_view pipe, frame::Role role = frame::Role::Brain,
                       std::chrono::milliseconds patience = kPatience);
  // Over a connected stream, saying nothing first.
  explicit FrameClient(platform::local_socket::Stream stream,
                       std::chrono::milliseconds patience = kPatience);

  void hello(frame::Role role);
  void send(const frame::Envelope& envelope);
  void send(std::string kind, record::json::Value payload = nullptr);
  template <class T>
  void send_record(std::string kind, const T& payload) {
    send(std::move(kind), record::to_json(payload));
  }
  // Sends, unless the far end has closed the connection: false then, where
  // send() ends the program. For a peer that the far end turns away, which
  // may meet the close on its write as well as on its read.
  bool send_unless_closed(std::string kind, record::json::Value payload = nullptr);

  // The body of the next frame, valid until the next read; none at the end of
  // the stream, on a failed read, or when nothing came in time.
  std::optional<std::string_view> next_body(Timeout timeout = {});
  // The next body of `kind`; the frames before it are dropped, or kept for the
  // reads that follow (a session's first output can come before its spawn's reply).
  std::optional<std::string_view> next_body_of(std::string_view kind, Timeout timeout = {},
                                               Passed passed = Passed::Dropped);
  // The same, read as envelopes; a body that is not one ends the reading.
  std::optional<frame::Envelope> next(Timeout timeout = {});
  std::optional<frame::Envelope> next_of(std::string_view kind, Timeout timeout = {},
                                         Passed passed = Passed::Dropped);
  // Until a frame of each of `kinds` came, in any order.
  bool saw_all(std::vector<std::string_view> kinds, Timeout timeout = {});

  // The far end closed within the time, sending nothing more.
  bool closed_within(Timeout timeout = {});
  // The far end closed within the time; what it sent first is read past.
  bool ends_within(Timeout timeout = {});

  // Sees every frame that a search drops, for a reader that must not miss an "error".
  void watch_dropped(std::function<void(std::string_view body)> watch);

  // Reads at most `bytes` off the socket at a time, as a brain that takes
  // its input in small pieces rather than all there is; 0: in large pieces.
  void read_at_most(std::size_t bytes) { read_limit_ = bytes; }
  // Frames a search kept, read off the socket already, for the reads that follow.
  bool holds_frames() const { return !held_.empty(); }

  int fd() const { return stream_->fd(); }
  void close() { stream_.reset(); }

 private:
  using Clock = std::chrono::steady_clock;

  Clock::time_point deadline_of(Timeout timeout) const;
  std::optional<std::string_view> body_before(Clock::time_point deadline);
  std::optional<std::string_view> find(std::string_view kind, Clock::time_point deadline,
                                       Passed passed);
  // At least `wanted` unread bytes in the buffer; false at the end, on a failure or time-out.
  bool fill(std::size_t wanted, Clock::time_point deadline);

  std::optional<platform::local_socket::Stream> stream_;
  std::chrono::milliseconds patience_;
  std::function<void(std::string_view)> watch_dropped_;
  std::deque<std::string> held_;
  std::string handed_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t read_limit_ = 0;
};

// Fields of the compact bodies this system writes, where the envelope's
// "kind" comes before its payload.
std::string_view kind_of(std::string_view body);
std::optional<std::uint64_t> u64_field(std::string_view body, std::string_view name);
std::optional<std::int64_t> i64_field(std::string_view body, std::string_view name);
std::string_view text_field(std::string_view body, std::string_view name);

// Requests as the tests and the bench send them: a pty of 24 rows and 80 columns.
msg::SpawnReq spawn_request(std::string program, std::vector<std::string> args,
                            std::string endpoint = {});
msg::SubscribeReq subscribe_request(std::uint64_t session, std::uint64_t from_seq,
                                    net::AttachIntent intent);
msg::InputReq input_request(std::uint64_t session, std::string_view text,
                            std::optional<std::uint64_t> op_id = {});

// Sends "spawn" and gives what its "spawned" said (the session and the
// child's pid, which names its process group), keeping the frames that came
// first; none when no reply came.
std::optional<msg::Spawned> spawn_child(FrameClient& client, std::string program,
                                        std::vector<std::string> args, std::string endpoint = {},
                                        Timeout timeout = {});
std::optional<msg::Spawned> spawn_child(FrameClient& client, const msg::SpawnReq& request,
                                        Timeout timeout = {});
// The same, for the session id alone.
std::optional<std::uint64_t> spawn(FrameClient& client, std::string program,
                                   std::vector<std::string> args, std::string endpoint = {});

}  // namespace mox::wire::client
