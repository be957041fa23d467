#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "conn_writer.hpp"
#include "controller_link.hpp"
#include "mox/platform/channel.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/wire/msg_subscribe.hpp"
#include "mox/wire/net_types.hpp"
#include "replay.hpp"

// One session's output: a numbered backlog, at most one controller and any
// number of viewers, each written to by a thread of its own, so the thread
// that reads the child's output never waits for a brain. A viewer is fed
// through a bounded queue. A controller is a position in the output: its
// writer takes the chunks from there, a few at a time under the session's
// lock, and the session keeps them for it while it is behind.
namespace mox::broker {

namespace msg = wire::msg;
namespace net = wire::net;

inline constexpr std::size_t kViewerQueueDepth = 256;
inline constexpr std::size_t kViewerCap = 32;
// A viewer's writer is woken for a frame only when it sleeps or this many are
// waiting; otherwise it finds the frames when its nap ends. Waking every
// viewer for every chunk cost the reading thread more than the pty read.
inline constexpr std::size_t kViewerWakeAt = 16;
inline constexpr std::chrono::milliseconds kViewerNap{2};
// Chunks a session keeps beyond its backlog for a controller that has fallen
// behind, as many as its queue of frames once held: a brain that falls up to
// the backlog and these behind loses none.
inline constexpr std::size_t kControllerKeptBehind = 4096;
// Chunks a controller's writer takes at a time, written in one system call.
inline constexpr std::size_t kControllerBatch = 64;
// After a frame this large (the child streams), a controller's writer naps
// for the next chunks, which then need no wake-up each. After smaller output,
// an echo or a prompt, it sleeps, and the next chunk wakes it at once. With
// many sessions streaming at once each one streams slowly, and a nap of 2 ms
// still gathers several chunks into one write.
inline constexpr std::size_t kControllerStreamingFrame = 4096;
inline constexpr std::size_t kControllerWakeAt = 16;
inline constexpr std::chrono::milliseconds kControllerNap{2};
inline constexpr std::chrono::seconds kControllerStallEviction{5};

using ViewerQueue = platform::Channel<FrameBytes>;

// The session's controller. Its writer learns that it serves no more from
// its link, before its next frame, or from the session at its next take.
struct SessionController {
  ControllerLinkRef link;
  std::optional<std::string> by;

  const ConnRef& conn() const { return link->conn; }
};

class SessionViewer {
 public:
  SessionViewer(std::shared_ptr<ViewerQueue> queue, ReplayRef replay, ConnRef conn,
                std::shared_ptr<std::atomic<bool>> evicted);
  SessionViewer(SessionViewer&&) = default;
  SessionViewer& operator=(SessionViewer&&) = default;
  // Closes its queue: its writer writes what is left and ends.
  ~SessionViewer();

  std::shared_ptr<ViewerQueue> queue;
  ReplayRef replay;
  ConnRef conn;
  std::shared_ptr<std::atomic<bool>> evicted;
};

// What a controller's writer is to write next: the chunks from `position`,
// where its connection had got to when they were taken (they start later
// where the session no longer held the next ones); or, once it serves no
// more, the frame it ends with, if any: "displaced", or its session's "exit".
struct ControllerTake {
  std::uint64_t position = 0;
  ReplayList entries;
  bool done = false;
  FrameBytes last_frame;
};

class HostedSession;

// One session's backlog and subscribers. It is reached only through
// HostedSession::lock, so every member function runs under the session's lock.
class SessionState {
 public:
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  msg::SubscribeOutcome admit(const ConnRef& conn, std::uint64_t from_seq, net::AttachIntent intent,
                              const std::optional<std::string>& by, platform::ThreadStarts& starts);
  void attach_controller(const ConnRef& conn, std::optional<std::string> by, std::uint64_t from_seq,
                         platform::ThreadStarts& starts);
  void attach_viewer(const ConnRef& conn, std::uint64_t from_seq, platform::ThreadStarts& starts);

  // Numbers, keeps and offers one chunk, and lets go of a controller whose
  // writer has ended or that has been behind 5 s without getting on. True
  // when the controller's writer is to be woken for it.
  [[nodiscard]] bool publish_output(std::span<const std::uint8_t> bytes);
  // The same for a chunk whose copy was made before the lock.
  [[nodiscard]] bool publish_chunk(Chunk bytes);
  void drop_controller();
  // Ends the connection's roles. A controller that goes hands control back to
  // the one it replaced without a word, when that is still connected and
  // `starts` is given for its writer.
  void detach_conn(const ConnRef& conn, platform::ThreadStarts* starts = nullptr);
  // Whether detaching `conn` may hand control back, and so needs a thread.
  bool may_hand_back(const ConnRef& conn) const {
    return replaced_ && replaced_->successor == conn;
  }
  void set_size(std::uint16_t rows, std::uint16_t cols);

  // The next chunks for the writer of `link`; none when it has written all
  // the session holds and serves on.
  ControllerTake take_for_controller(const ControllerLink& link);
  // Whether the writer of `link` has something to do: chunks, at least
  // `min_chunks` of them, or its last frame.
  bool controller_has_work(const ControllerLink& link, std::uint64_t min_chunks) const;
  // The writer of `link` has ended: its controller is let go at the next
  // chunk, and the end waits for it no more.
  void writer_ended(ControllerLink& link);

  std::vector<ConnRef> subscriber_conns() const;
  // The child has gone: every viewer's writer is given `last` behind the
  // frames already in its queue, and the session keeps no subscriber. Nothing
  // attaches afterwards, and nobody is offered output. The controller leaves
  // its place but is served on: its writer writes what it has not yet, then
  // `last`. Gives its link, for the end to wait on.
  ControllerLinkRef end(const FrameBytes& last);
  bool ended() const { return ended_; }
  // Whether the writer of `link` still has its session's end to write.
  bool is_ending(const ControllerLink& link) const { return ending_ && ending_.get() == &link; }
  // The end waits no more for the writer of the ending controller: it is
  // owed only the newest chunk, which follows a gap it can see, and "exit".
  void give_up_on_ending();
  std::optional<std::string> controller_by() const;
  bool is_controller_conn(const ConnRef& conn) const;
  // The next seq no controller has been sent, among those the session holds.
  std::uint64_t resume_watermark() const;
  std::size_t viewer_count() const { return viewers_.size(); }
  std::size_t backlog_size() const { return backlog_.size(); }
  std::uint64_t next_seq() const { return next_seq_; }

  void publish_driven_by() const;
  void publish_viewer_count() const;

 private:
  friend class HostedSession;
  SessionState(HostedSession& owner, std::uint64_t session_id, std::size_t capacity,
               std::optional<std::filesystem::path> perch, std::uint16_t rows, std::uint16_t cols);

  std::uint64_t oldest_held() const { return next_seq_ - backlog_.size(); }
  // Where a viewer from `from_seq` starts: in the last `capacity_` chunks,
  // and never past the next one.
  std::uint64_t replay_start(std::uint64_t from_seq) const;
  // Where a controller from `from_seq` starts: wherever the session still
  // holds that chunk, the chunks kept for a controller behind included, so
  // that the resume point "sessions" gives is always one to start from.
  std::uint64_t controller_start(std::uint64_t from_seq) const;
  ReplayRef replay_from(std::uint64_t from_seq) const;
  void install_controller(const ConnRef& conn, std::optional<std::string> by, PositionRef position,
                          platform::ThreadStarts& starts);
  // Takes the controller out of its slot and lets it go, waking its writer to end.
  void remove_controller();
  // The ending controller has taken "exit", or its writer has ended: the end
  // waits no more, and the backlog is let go.
  void finish_ending();
  // Lets the oldest chunks go that no controller still needs.
  void trim_backlog();
  // Offers `frame` to every viewer and evicts those whose queue is full or closed.
  void offer_to_viewers(const FrameBytes& frame);
  // Whether the controller is to be let go, seeing chunk `seq` published.
  bool controller_stalled(std::uint64_t seq, std::chrono::steady_clock::time_point now);

  // A controller of the same name that the present one replaced without a
  // word. Two brains of one hand-off may be served in either order, so the
  // later served may be the one already dropped; when it goes, control returns
  // to the other, from where that one had got to.
  struct Replaced {
    ConnRef conn;
    std::optional<std::string> by;
    PositionRef position;
    ConnRef successor;
  };

  HostedSession& owner_;
  std::optional<SessionController> controller_;
  std::optional<Replaced> replaced_;
  // The controller of a session that has ended, until its writer has taken "exit".
  ControllerLinkRef ending_;
  FrameBytes exit_frame_;
  std::deque<BacklogEntry> backlog_;
  // The perch folder of the session's agent (endpoint_perch), whose record follows
  // the controller and the viewers.
  std::optional<std::filesystem::path> perch_;
  std::map<std::uint64_t, SessionViewer> viewers_;
  std::shared_ptr<std::atomic<std::uint64_t>> watermark_;
  std::uint64_t session_id_;
  std::uint64_t next_seq_ = 0;
  std::size_t capacity_;
  std::uint64_t next_viewer_id_ = 0;
  // Controller writers waiting with no time limit, which every chunk wakes.
  std::size_t sleeping_writers_ = 0;
  std::uint16_t rows_;
  std::uint16_t cols_;
  bool ended_ = false;
};

// A session's state behind its lock.
class HostedSession : public std::enable_shared_from_this<HostedSession> {
 public:
  // The state, with the lock held for as long as the view lives.
  class Locked {
   public:
    SessionState* operator->() const { return state_; }

   private:
    friend class HostedSession;
    Locked(platform::UniqueLock<platform::Mutex> lock, SessionState& state)
        : lock_(std::move(lock)), state_(&state) {}

    platform::UniqueLock<platform::Mutex> lock_;
    SessionState* state_;
  };

  // Made shared: a controller's writer holds the session it takes chunks from.
  HostedSession(std::uint64_t session_id, std::size_t capacity,
                std::optional<std::filesystem::path> perch, std::uint16_t rows, std::uint16_t cols);

  Locked lock();
  // None while another thread holds the lock.
  std::optional<Locked> try_lock();

  // The next take for the writer of `link`, waiting until there is one.
  // After a streaming write it naps first, unless enough chunks come.
  ControllerTake next_for_controller(const ControllerLink& link, bool nap);
  // Wakes the controller writers and the end that waits on them.
  void wake_writers() { writers_.notify_all(); }
  // The session's end, once the child has gone: waits while the writer of
  // `link` gets on, until it has taken "exit", and gives up on it after 5 s
  // without progress.
  void wait_for_ending_controller(const ControllerLink& link);

 private:
  platform::Mutex mutex_;
  platform::CondVar writers_;
  SessionState state_ MOX_GUARDED_BY(mutex_);
};

using SessionRef = std::shared_ptr<HostedSession>;

// The sink of the session's output reader: publish, then wake the
// controller's writer when it is to be woken.
void reader_sink(const SessionRef& session, std::span<const std::uint8_t> bytes);
// Ends the session once its child has gone and its output was published:
// "exit" goes to every viewer behind what its queue holds, and to the
// controller once its writer has written every chunk the session holds, for
// as long as it gets on; after 5 s without, the rest but the newest chunk is
// owed no more.
void end_session(const SessionRef& session, const FrameBytes& last);

// The watermark only rises, to seq+1 for each chunk sent to a controller.
void raise_watermark(std::atomic<std::uint64_t>& watermark, std::uint64_t seq);

}  // namespace mox::broker
