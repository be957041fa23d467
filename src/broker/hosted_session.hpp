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

// What a controller's queue carries: an output frame with its seq, or another
// frame ("displaced"), which does not move the watermark.
struct ControllerMsg {
  FrameBytes frame;
  std::optional<std::uint64_t> seq;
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
// Skipped chunks handed to a controller at one go: each is encoded again
// under the session lock.
inline constexpr std::size_t kControllerCatchUpBatch = 64;

using ControllerQueue = platform::Channel<ControllerMsg>;
using ViewerQueue = platform::Channel<FrameBytes>;

// Dropping a subscriber closes its queue: its writer writes what is left and ends.
class SessionController {
 public:
  SessionController(std::shared_ptr<ControllerQueue> queue, ReplayRef replay,
                    std::optional<std::string> by, ConnRef conn, std::uint64_t from_seq);
  SessionController(SessionController&&) = default;
  SessionController& operator=(SessionController&&) = default;
  ~SessionController();

  std::shared_ptr<ControllerQueue> queue;
  ReplayRef replay;
  std::optional<std::string> by;
  std::chrono::steady_clock::time_point last_enqueue;
  ConnRef conn;
  std::uint64_t from_seq;
  // The first chunk skipped while the queue was full and not handed to it
  // since: it and every later chunk are owed, from the backlog, before any
  // live one.
  std::optional<std::uint64_t> owed_from;
};

// A controller still owed output when its child has gone: the session's end
// waits for room in its queue, at most until the controller loses its place.
struct OwedOutput {
  std::shared_ptr<ControllerQueue> queue;
  std::chrono::steady_clock::time_point evict_at;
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
  // evict when its queue is closed or has taken nothing for 5 s.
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
  // The child has gone: every subscriber's writer is given `last` behind the
  // frames already in its queue, and the session keeps no subscriber. Nothing
  // attaches afterwards. A controller that skipped chunks is first handed
  // those the backlog still holds, as far as its queue takes them; while some
  // are left it keeps its place, and the queue to wait on is given back.
  std::optional<OwedOutput> end(const FrameBytes& last);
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
  // Offers chunk `seq` to the controller behind what it is owed; Full when
  // it is skipped.
  ControllerQueue::SendResult offer_to_controller(const FrameBytes& frame, std::uint64_t seq,
                                                  std::chrono::steady_clock::time_point now);
  // Hands the controller, in order, the owed chunks before `until` that the
  // backlog still holds, at most a batch: Sent once it is owed none of them.
  ControllerQueue::SendResult catch_up_controller(std::uint64_t until,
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
// Ends the session once its child has gone and its output was published,
// waiting while its controller is owed output and keeps its place.
void end_session(const SessionRef& session, const FrameBytes& last);

// The watermark rises to at least seq+1 during a replay; live output moves it
// only from exactly seq to seq+1.
void raise_watermark(std::atomic<std::uint64_t>& watermark, std::uint64_t seq);
void advance_watermark(std::atomic<std::uint64_t>& watermark, std::uint64_t seq);

}  // namespace mox::broker
