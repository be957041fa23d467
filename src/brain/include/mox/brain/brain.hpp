#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/brain/brain_event.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/msg.hpp"

// The client side of the broker's pipe. A brain spawns or takes over one
// session, types into it and reads its output strictly in order; a successor
// built from its snapshot resumes where it stopped, and the broker replays the
// output in between.
namespace mox::brain {

// What a brain hands to its successor inside the process; never stored.
struct HandoffSnapshot {
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  std::uint64_t resume = 0;  // the next output seq expected for the session
  std::uint64_t gen_start = 0;

  bool operator==(const HandoffSnapshot&) const = default;
};

// One client owns one connection and is used by one thread at a time; it holds
// no locks and starts no threads. Dropping it closes the connection, and the
// broker only detaches it from its sessions.
class BrainClient {
 public:
  // A cold start: hello in the role "brain", generation 0, no session.
  [[nodiscard]] static platform::IoResult<BrainClient> connect(std::string_view pipe_name,
                                                               std::uint64_t now_ms);
  // A successor: hello, then "subscribe" as controller from the snapshot's
  // resume point; "subscribed" and the replay arrive later as events.
  [[nodiscard]] static platform::IoResult<BrainClient> connect_handoff(
      std::string_view pipe_name, const HandoffSnapshot& snapshot, std::uint64_t now_ms);
  // The same two over a stream that is already connected.
  [[nodiscard]] static platform::IoResult<BrainClient> over_stream(
      platform::local_socket::Stream stream, std::uint64_t now_ms);
  [[nodiscard]] static platform::IoResult<BrainClient> handoff_over_stream(
      platform::local_socket::Stream stream, const HandoffSnapshot& snapshot, std::uint64_t now_ms);

  BrainClient(BrainClient&&) noexcept = default;
  BrainClient& operator=(BrainClient&&) noexcept = default;

  // Fatal without a session: a snapshot must name one.
  HandoffSnapshot handoff_snapshot() const;
  std::uint64_t generation() const { return generation_; }
  std::uint64_t gen_start() const { return gen_start_; }
  // Not found, "no active session", before a session is known.
  [[nodiscard]] platform::IoResult<std::uint64_t> active_session() const;

  // Sends "spawn" and reads until "spawned" (the new session becomes this
  // client's) or "error"; everything else read on the way is kept, output
  // included.
  [[nodiscard]] platform::IoResult<wire::msg::Spawned> spawn_session(
      const wire::msg::SpawnReq& request);
  [[nodiscard]] platform::IoResult<std::uint64_t> spawn(const wire::msg::SpawnReq& request);

  // Requests that await nothing; a failed one is answered by an "error" that a
  // later read meets.
  [[nodiscard]] platform::IoResult<> inject(std::string_view text);
  [[nodiscard]] platform::IoResult<> input(std::uint64_t op_id, std::span<const std::uint8_t> bytes,
                                           bool ack);
  [[nodiscard]] platform::IoResult<> input_acked(std::uint64_t op_id,
                                                 std::span<const std::uint8_t> bytes);
  [[nodiscard]] platform::IoResult<> kill();
  [[nodiscard]] platform::IoResult<> subscribe(std::uint64_t session_id, std::uint64_t from_seq,
                                               wire::net::AttachIntent intent,
                                               std::optional<std::string> by);
  [[nodiscard]] platform::IoResult<> resubscribe(std::uint64_t session_id, std::uint64_t from_seq);
  // Takes the session and its resume point first, then resubscribes.
  [[nodiscard]] platform::IoResult<> attach(std::uint64_t session_id, std::uint64_t from_seq);

  // Sends "sessions" and reads until "sessions-reply" or "error"; everything
  // else read on the way is kept.
  [[nodiscard]] platform::IoResult<std::vector<wire::msg::SessionInfo>> sessions();

  // The oldest kept event, else the next one read after the sequence rules;
  // pieces they skip are read past.
  [[nodiscard]] platform::IoResult<BrainEvent> recv_event();
  // The connection is read on the calling thread and blocks, so a deadline
  // cannot be applied to it; the parameter is ignored.
  [[nodiscard]] platform::IoResult<BrainEvent> next_event(
      std::optional<std::chrono::milliseconds> deadline);

  // Reads until `collector` holds `marker`, appending the bytes of every
  // output read (of any session), and tests before each read; kept output
  // comes first. Ends early on any "exit" or "error", and on "displaced" or
  // "viewer_evicted" of the client's session (of any session while it has
  // none), since no more output will come. Other events are kept. Returns the
  // seq of the last piece taken for the session (resume - 1, or 0).
  [[nodiscard]] platform::IoResult<std::uint64_t> wait_for_output(
      std::span<const std::uint8_t> marker, std::vector<std::uint8_t>& collector);

 private:
  BrainClient(platform::local_socket::Stream stream, std::uint64_t now_ms)
      : stream_(std::move(stream)), gen_start_(now_ms) {}

  // One frame, written and flushed.
  [[nodiscard]] platform::IoResult<> send(const wire::frame::Envelope& envelope);
  // Applies a sequence rule to a sequenced event: true when it is taken,
  // false when it is a duplicate to read past.
  [[nodiscard]] platform::IoResult<bool> take_output(std::uint64_t session_id, std::uint64_t seq);
  [[nodiscard]] platform::IoResult<bool> take_stream_data(std::uint64_t stream_id,
                                                          std::uint64_t seq);
  [[nodiscard]] platform::IoResult<bool> take_presence(std::uint64_t seq);
  // One frame made an event, or none when a rule skipped it.
  [[nodiscard]] platform::IoResult<std::optional<BrainEvent>> read_one();
  // The first event that `claims` accepts, kept ones first and then new ones.
  // Kept events before `passed` were offered already; every event passed over
  // is kept, or stays kept, and counted in `passed`.
  [[nodiscard]] platform::IoResult<BrainEvent> next_claimed(
      std::size_t& passed, const std::function<bool(const BrainEvent&)>& claims);
  // Sends `request` and reads until its reply, an event of type `Reply`, or
  // an "error", which comes back as a failure; what it reads past is kept.
  template <class Reply>
  [[nodiscard]] platform::IoResult<Reply> request_reply(const wire::frame::Envelope& request);

  platform::local_socket::Stream stream_;
  std::optional<std::uint64_t> session_;
  std::uint64_t generation_ = 0;
  std::uint64_t gen_start_ = 0;
  std::uint64_t resume_ = 0;
  // Empty: one counter (resume_) serves every session and a gap is an error.
  // Not empty (after a hand-off): one counter per session, gaps accepted.
  std::map<std::uint64_t, std::uint64_t> output_want_;
  std::map<std::uint64_t, std::uint64_t> stream_want_;
  std::optional<std::uint64_t> presence_want_;
  // Events that a waiting call read and did not end on, in arrival order,
  // already through the sequence rules. Replies and events share the
  // connection, so a call that waits for its reply reads what others need.
  std::deque<BrainEvent> kept_;
};

// Milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_ms();
// Whether `marker` occurs as one contiguous run; an empty marker always does.
bool bytes_contain(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> marker);

}  // namespace mox::brain
