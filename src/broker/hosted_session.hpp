#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "conn_writer.hpp"
#include "mox/platform/channel.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/wire/msg_subscribe.hpp"
#include "mox/wire/net_types.hpp"
#include "replay.hpp"

// One session's output: a numbered backlog, at most one controller and any
// number of viewers, each fed through a bounded queue by a writer thread of
// its own, so the thread that reads the child's output never waits for a brain.
namespace mox::broker {

namespace msg = wire::msg;
namespace net = wire::net;

// What a controller's queue carries: an output frame with its seq; another
// frame ("displaced", "exit"), which does not move the watermark; or, with no
// frame, the sign that the chunks the queue had no room for follow.
struct ControllerMsg {
  FrameBytes frame;
  std::optional<std::uint64_t> seq;

  static ControllerMsg replay_follows() { return {}; }
  bool is_replay_sign() const { return !frame; }
};

inline constexpr std::size_t kControllerQueueDepth = 4096;
inline constexpr std::size_t kViewerQueueDepth = 256;
inline constexpr std::size_t kViewerCap = 32;
// A viewer's writer is woken for a frame only when it sleeps or this many are
// waiting; otherwise it finds the frames when its nap ends. Waking every
// viewer for every chunk cost the reading thread more than the pty read.
inline constexpr std::size_t kViewerWakeAt = 16;
inline constexpr std::chrono::milliseconds kViewerNap{2};
// After a frame this large (the child streams), a controller's writer naps
// for the next frames, which then need no wake-up each. After smaller output,
// an echo or a prompt, it sleeps, and the next frame wakes it at once. With
// many sessions streaming at once each one streams slowly, and a nap of 2 ms
// still gathers several frames into one write.
inline constexpr std::size_t kControllerStreamingFrame = 4096;
inline constexpr std::size_t kControllerWakeAt = 16;
inline constexpr std::chrono::milliseconds kControllerNap{2};
inline constexpr std::chrono::seconds kControllerStallEviction{5};

using ControllerQueue = platform::Channel<ControllerMsg>;
using ViewerQueue = platform::Channel<FrameBytes>;

// When a controller last got on: its queue took a chunk, or its writer took
// frames to write. A brain that reads is never taken for one that stalled,
// also while everything it is sent goes through what it is owed.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Progress(Clock::time_point at) : ticks_(at.time_since_epoch().count()) {}

  void note(Clock::time_point at) {
    ticks_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point last() const {
    return Clock::time_point(Clock::duration(ticks_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> ticks_;
};

// Dropping a subscriber closes its queue: its writer writes what is left and ends.
class SessionController {
 public:
  SessionController(std::shared_ptr<ControllerQueue> queue, ReplayRef replay,
                    std::optional<std::string> by, ConnRef conn, std::uint64_t from_seq);
  SessionController(SessionController&&) = default;
  SessionController& operator=(SessionController&&) = default;
  ~SessionController();

  std::shared_ptr<ControllerQueue> queue;
  // The backlog from where it asked, before what its queue holds.
  ReplayRef replay;
  // The chunks its queue had no room for, after what it holds; never more
  // than the backlog holds.
  ReplayRef owed;
  std::optional<std::string> by;
  std::shared_ptr<Progress> progress;
  ConnRef conn;
  std::uint64_t from_seq;
};

// The controller of a session that has ended, out of the session: it gets
// "exit" behind the output it is owed, or behind less of it once the end
// stops waiting for its writer to take it.
struct EndedController {
  std::shared_ptr<ControllerQueue> queue;
  ReplayRef replay;
  ReplayRef owed;
  std::shared_ptr<const Progress> progress;
};

class SessionViewer {
 public:
  SessionViewer(std::shared_ptr<ViewerQueue> queue, ReplayRef replay, ConnRef conn,
                std::shared_ptr<std::atomic<bool>> evicted);
  SessionViewer(SessionViewer&&) = default;
  SessionViewer& operator=(SessionViewer&&) = default;
  ~SessionViewer();

  std::shared_ptr<ViewerQueue> queue;
  ReplayRef replay;
  ConnRef conn;
  std::shared_ptr<std::atomic<bool>> evicted;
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

  // Numbers, keeps and offers one chunk; gives the token of a controller to
  // evict when its queue is closed, or when it is owed output and has not got
  // on for 5 s.
  std::optional<std::uint64_t> publish_output(std::span<const std::uint8_t> bytes);
  // The same for a chunk whose copy was made before the lock.
  std::optional<std::uint64_t> publish_chunk(Chunk bytes);
  void evict_controller_if(std::uint64_t token);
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

  std::vector<ConnRef> subscriber_conns() const;
  // The child has gone: every viewer's writer is given `last` behind the
  // frames already in its queue, and the session keeps no subscriber. Nothing
  // attaches afterwards, and nobody is offered output. The controller is
  // given back, for `last` once its writer has taken what it is owed.
  std::optional<EndedController> end(const FrameBytes& last);
  bool ended() const { return ended_; }
  std::optional<std::string> controller_by() const;
  bool is_controller_conn(const ConnRef& conn) const;
  std::uint64_t resume_watermark() const { return watermark_->load(std::memory_order_acquire); }
  std::size_t viewer_count() const { return viewers_.size(); }
  std::size_t backlog_size() const { return backlog_.size(); }
  std::uint64_t next_seq() const { return next_seq_; }

  void publish_driven_by() const;
  void publish_viewer_count() const;

 private:
  friend class HostedSession;
  SessionState(std::uint64_t session_id, std::size_t capacity,
               std::optional<std::filesystem::path> perch, std::uint16_t rows, std::uint16_t cols);

  ReplayRef replay_from(std::uint64_t from_seq) const;
  // Takes the controller out of its slot; the rest of its replay is owed no more.
  void remove_controller();
  // Offers `frame` to every viewer and evicts those whose queue is full or closed.
  void offer_to_viewers(const FrameBytes& frame);
  // Offers a chunk to the controller, its frame ready: into its queue, or
  // behind the chunks it is owed (Full) while it is owed any or the queue
  // has no room.
  ControllerQueue::SendResult offer_to_controller(BacklogEntry entry, const FrameBytes& frame,
                                                  std::chrono::steady_clock::time_point now);

  // A controller of the same name that the present one replaced without a
  // word. Two brains of one hand-off may be served in either order, so the
  // later served may be the one already dropped; when it goes, control returns
  // to the other, from the point that one asked for.
  struct Replaced {
    ConnRef conn;
    std::optional<std::string> by;
    std::uint64_t from_seq = 0;
    ConnRef successor;
  };

  std::optional<SessionController> controller_;
  std::optional<Replaced> replaced_;
  std::deque<BacklogEntry> backlog_;
  // The perch folder of the session's agent (endpoint_perch), whose record follows
  // the controller and the viewers.
  std::optional<std::filesystem::path> perch_;
  std::shared_ptr<std::atomic<std::uint64_t>> token_counter_;
  std::map<std::uint64_t, SessionViewer> viewers_;
  std::shared_ptr<std::atomic<std::uint64_t>> watermark_;
  std::uint64_t session_id_;
  std::uint64_t next_seq_ = 0;
  std::size_t capacity_;
  std::uint64_t next_viewer_id_ = 0;
  std::uint16_t rows_;
  std::uint16_t cols_;
  bool ended_ = false;
};

// A session's state behind its lock.
class HostedSession {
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

  HostedSession(std::uint64_t session_id, std::size_t capacity,
                std::optional<std::filesystem::path> perch, std::uint16_t rows, std::uint16_t cols);

  Locked lock();
  // None while another thread holds the lock.
  std::optional<Locked> try_lock();

 private:
  platform::Mutex mutex_;
  SessionState state_ MOX_GUARDED_BY(mutex_);
};

using SessionRef = std::shared_ptr<HostedSession>;

// The sink of the session's output reader: publish, then evict when asked.
void reader_sink(const SessionRef& session, std::span<const std::uint8_t> bytes);
// Ends the session once its child has gone and its output was published.
// The controller's "exit" waits until its writer has taken its replay and the
// chunks it is owed, for as long as it gets on, and at most the stall limit;
// then the rest of its replay and all owed chunks but the newest are owed no
// more, and "exit" goes behind what its queue holds and that one.
void end_session(const SessionRef& session, const FrameBytes& last);

// The watermark rises to at least seq+1 during a replay; live output moves it
// only from exactly seq to seq+1.
void raise_watermark(std::atomic<std::uint64_t>& watermark, std::uint64_t seq);
void advance_watermark(std::atomic<std::uint64_t>& watermark, std::uint64_t seq);

}  // namespace mox::broker
