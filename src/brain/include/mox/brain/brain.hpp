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
  std::uint64_t resume = 0;  // the first output seq of the session its caller has not taken
  std::uint64_t gen_start = 0;

  bool operator==(const HandoffSnapshot&) const = default;
};

// One client owns one connection and is used by one thread at a time; it holds
// no locks and starts no threads. Dropping it closes the connection, and the
// broker only detaches it from its sessions.
//
// Replies and events share the connection, so a call that waits for its reply
// reads what other calls need: the client holds every event it read and did
// not hand out, in arrival order, and the next reads hand those out first.
// It thereby reads ahead of its caller, and its place is the caller's: the
// snapshot's resume point and a wait's result follow the pieces handed out.
// Of the notices among the held events ("applied", "size", "subscribed",
// replies no call awaits any more, kinds this client does not know) it holds
// the newest kHeldNotices: past that the oldest is dropped, as a caller that
// never reads them (typing with acknowledgements and waiting for a prompt)
// would otherwise make them pile up. Output, "spawned", "exit", "error",
// "displaced", "viewer_evicted" and network data and presence are never
// dropped.
class BrainClient {
 public:
  static constexpr std::size_t kHeldNotices = 1024;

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

  // Fatal without a session: a snapshot must name one. Its resume point is
  // the first piece of the session that the caller has not taken, so a
  // successor's replay brings what this client held again.
  HandoffSnapshot handoff_snapshot() const;
  std::uint64_t generation() const { return generation_; }
  std::uint64_t gen_start() const { return gen_start_; }
  // Not found, "no active session", before a session is known.
  [[nodiscard]] platform::IoResult<std::uint64_t> active_session() const;

  // Sends "spawn" with a "sessions" right behind it and reads until that
  // reply: the broker answers a connection's requests in order and "sessions"
  // cannot fail, so the spawn's answer is the last "spawned" or "error" before
  // it. On "spawned" the new session becomes this client's. Everything else
  // read on the way is held, output and earlier requests' answers included.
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

  // Sends "sessions" and reads until its own "sessions-reply". It cannot fail,
  // so an "error" read first answers an earlier request; that, a reply to an
  // earlier call that gave up, and everything else read on the way is held.
  [[nodiscard]] platform::IoResult<std::vector<wire::msg::SessionInfo>> sessions();

  // The oldest held event, else the next one read after the sequence rules;
  // pieces they skip are read past.
  [[nodiscard]] platform::IoResult<BrainEvent> recv_event();
  // The connection is read on the calling thread and blocks, so a deadline
  // cannot be applied to it; the parameter is ignored.
  [[nodiscard]] platform::IoResult<BrainEvent> next_event(
      std::optional<std::chrono::milliseconds> deadline);

  // How many events the client has read and not handed out. The next reads
  // hand them out without touching the connection, so a caller that waits
  // for the socket to be readable asks here first.
  std::size_t held_events() const { return held_.size(); }

  // Reads until `collector` holds `marker`, appending the bytes of every
  // output read (of any session), and tests before each read; held output
  // comes first. Ends early on any "exit" or "error", and on "displaced" or
  // "viewer_evicted" of the client's session (of any session while it has
  // none), since no more output will come; not on one that came before the
  // "subscribed" of a later subscribe of that session, which asked for it
  // anew. Other events are held. Returns one less than the first piece of the
  // session the caller has not taken (or 0): the seq of the last piece taken
  // for it, and every piece of it handed out later has a higher one.
  [[nodiscard]] platform::IoResult<std::uint64_t> wait_for_output(
      std::span<const std::uint8_t> marker, std::vector<std::uint8_t>& collector);

 private:
  BrainClient(platform::local_socket::Stream stream, std::uint64_t now_ms)
      : stream_(std::move(stream)), gen_start_(now_ms) {}

  // One frame, written and flushed.
  [[nodiscard]] platform::IoResult<> send(const wire::frame::Envelope& envelope);
  // An event read and not handed out yet.
  struct Held {
    BrainEvent event;
    // A "displaced" or "viewer_evicted" that came before the "subscribed" of
    // a later subscribe of its session: it ends no wait.
    bool superseded = false;
  };

  // Applies a sequence rule to a sequenced event: true when it is taken,
  // false when it is a duplicate to read past.
  [[nodiscard]] platform::IoResult<bool> take_output(std::uint64_t session_id, std::uint64_t seq);
  [[nodiscard]] platform::IoResult<bool> take_stream_data(std::uint64_t stream_id,
                                                          std::uint64_t seq);
  [[nodiscard]] platform::IoResult<bool> take_presence(std::uint64_t seq);
  // Whether a piece of this session moves `resume_` under the rules.
  bool moves_resume(std::uint64_t session_id) const;
  // One frame made an event, or none when a rule skipped it.
  [[nodiscard]] platform::IoResult<std::optional<BrainEvent>> read_one();
  // The same, with what the client notes as it reads: replies counted, and
  // whether a notice of losing a session is superseded.
  [[nodiscard]] platform::IoResult<std::optional<Held>> read_held();
  // The first event that `claims` accepts, held ones first and then new ones.
  // Held events before `passed` were offered already; every event passed over
  // is held, or stays held, and counted in `passed`.
  [[nodiscard]] platform::IoResult<Held> next_claimed(
      std::size_t& passed, const std::function<bool(const Held&)>& claims);
  // Holds an event at the end, dropping the oldest notice past the bound.
  void hold(Held held);
  // Hands out the held event at `at`.
  Held take_held(std::size_t at);
  // Sends "sessions"; then reads until its reply, holding what comes first.
  [[nodiscard]] platform::IoResult<> ask_sessions();
  [[nodiscard]] platform::IoResult<std::vector<wire::msg::SessionInfo>> read_sessions_reply();
  // The first seq of the client's session that the caller has not taken.
  std::uint64_t untaken_resume() const;

  platform::local_socket::Stream stream_;
  std::optional<std::uint64_t> session_;
  std::uint64_t generation_ = 0;
  std::uint64_t gen_start_ = 0;
  // The next seq the sequence rules expect for the session: it moves as
  // pieces are read, ahead of what the caller has taken.
  std::uint64_t resume_ = 0;
  // Empty: one counter (resume_) serves every session and a gap is an error.
  // Not empty (after a hand-off): one counter per session, gaps accepted.
  std::map<std::uint64_t, std::uint64_t> output_want_;
  std::map<std::uint64_t, std::uint64_t> stream_want_;
  std::optional<std::uint64_t> presence_want_;
  // In arrival order, each through the sequence rules once.
  std::deque<Held> held_;
  std::size_t held_notices_ = 0;
  // "sessions" requests sent, and "sessions-reply" frames read: the broker
  // answers in order, so the n-th reply answers the n-th request.
  std::uint64_t sessions_asked_ = 0;
  std::uint64_t sessions_answered_ = 0;
  // Per session, the subscribes sent whose "subscribed" has not been read.
  std::map<std::uint64_t, std::uint64_t> subscribes_unanswered_;
};

// Milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_ms();
// Whether `marker` occurs as one contiguous run; an empty marker always does.
bool bytes_contain(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> marker);

}  // namespace mox::brain
