#include "hosted_session.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>

#include "mox/store/info.hpp"
#include "mox/wire/msg.hpp"
#include "output_frame.hpp"
#include "subscriber_writers.hpp"

namespace mox::broker {

namespace msg = wire::msg;
namespace net = wire::net;

using Clock = std::chrono::steady_clock;

SessionController::SessionController(std::shared_ptr<ControllerQueue> q, ReplayRef r,
                                     std::optional<std::string> b, ConnRef c, std::uint64_t from)
    : queue(std::move(q)),
      replay(std::move(r)),
      owed(std::make_shared<Replay>()),
      by(std::move(b)),
      progress(std::make_shared<Progress>(Clock::now())),
      conn(std::move(c)),
      from_seq(from) {}

SessionController::~SessionController() {
  if (queue) queue->close();
}

SessionViewer::SessionViewer(std::shared_ptr<ViewerQueue> q, ReplayRef r, ConnRef c,
                             std::shared_ptr<std::atomic<bool>> e)
    : queue(std::move(q)), replay(std::move(r)), conn(std::move(c)), evicted(std::move(e)) {}

SessionViewer::~SessionViewer() {
  if (queue) queue->close();
}

SessionState::SessionState(std::uint64_t session_id, std::size_t capacity,
                           std::optional<std::filesystem::path> perch, std::uint16_t rows,
                           std::uint16_t cols)
    : perch_(std::move(perch)),
      token_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      watermark_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      session_id_(session_id),
      capacity_(capacity),
      rows_(rows),
      cols_(cols) {}

HostedSession::HostedSession(std::uint64_t session_id, std::size_t capacity,
                             std::optional<std::filesystem::path> perch, std::uint16_t rows,
                             std::uint16_t cols)
    : state_(session_id, capacity, std::move(perch), rows, cols) {}

HostedSession::Locked HostedSession::lock() {
  platform::UniqueLock lock(mutex_);
  return Locked(std::move(lock), state_);
}

std::optional<HostedSession::Locked> HostedSession::try_lock() {
  if (!mutex_.try_lock()) return std::nullopt;
  platform::UniqueLock lock(mutex_, std::adopt_lock);
  return Locked(std::move(lock), state_);
}

msg::SubscribeOutcome SessionState::admit(const ConnRef& conn, std::uint64_t from_seq,
                                          net::AttachIntent intent,
                                          const std::optional<std::string>& by,
                                          platform::ThreadStarts& starts) {
  if (intent == net::AttachIntent::Viewer) {
    if (viewers_.size() >= kViewerCap)
      return msg::SubscribeOutcome::busy_controlled("viewer cap reached");
    attach_viewer(conn, from_seq, starts);
    publish_viewer_count();
    return msg::SubscribeOutcome::viewer();
  }
  if (!controller_ || controller_->by == by) {
    std::optional<Replaced> replaced;
    if (controller_ && controller_->conn != conn)
      replaced = Replaced{controller_->conn, controller_->by, controller_->from_seq, conn};
    attach_controller(conn, by, from_seq, starts);
    replaced_ = std::move(replaced);
    return msg::SubscribeOutcome::controller();
  }
  if (!by) {
    // A nameless request never takes a named controller's place: it watches.
    attach_viewer(conn, from_seq, starts);
    publish_viewer_count();
    return msg::SubscribeOutcome::viewer();
  }
  if (!controller_->by) {
    attach_controller(conn, by, from_seq, starts);
    return msg::SubscribeOutcome::controller();
  }
  if (intent == net::AttachIntent::Take) {
    auto displaced = encode_frame(msg::build_displaced_envelope(session_id_, *by));
    // Only a courtesy: a controller whose queue is full or closed loses its place unwarned.
    (void)controller_->queue->try_send(ControllerMsg{std::move(displaced), std::nullopt});
    attach_controller(conn, by, from_seq, starts);
    return msg::SubscribeOutcome::took_control();
  }
  return msg::SubscribeOutcome::busy_controlled(*controller_->by);
}

ReplayRef SessionState::replay_from(std::uint64_t from_seq) const {
  // The backlog's seqs follow one another, so where to start is a subtraction.
  const std::uint64_t oldest = backlog_.empty() ? from_seq : backlog_.front().seq;
  const auto skip = static_cast<std::ptrdiff_t>(
      std::min<std::uint64_t>(from_seq > oldest ? from_seq - oldest : 0, backlog_.size()));
  return std::make_shared<Replay>(
      std::deque<BacklogEntry>(backlog_.begin() + skip, backlog_.end()));
}

void SessionState::remove_controller() {
  if (controller_) {
    controller_->replay->drop();
    controller_->owed->drop();
  }
  controller_.reset();
}

void SessionState::attach_controller(const ConnRef& conn, std::optional<std::string> by,
                                     std::uint64_t from_seq, platform::ThreadStarts& starts) {
  remove_controller();
  replaced_.reset();
  const std::uint64_t token = token_counter_->fetch_add(1, std::memory_order_acq_rel) + 1;
  auto queue = std::make_shared<ControllerQueue>(kControllerQueueDepth);
  ReplayRef replay = replay_from(from_seq);
  controller_.emplace(queue, replay, std::move(by), conn, from_seq);
  starts.add("ctrl-writer", [job = ControllerWriterJob{
                                 queue, conn, std::move(replay), controller_->owed,
                                 controller_->progress, watermark_, token_counter_, session_id_,
                                 token}]() mutable { controller_writer_loop(job); });
  publish_driven_by();
}

void SessionState::attach_viewer(const ConnRef& conn, std::uint64_t from_seq,
                                 platform::ThreadStarts& starts) {
  const std::uint64_t id = next_viewer_id_++;
  auto queue = std::make_shared<ViewerQueue>(kViewerQueueDepth);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  ReplayRef replay = replay_from(from_seq);
  starts.add("viewer-writer",
             [job = ViewerWriterJob{conn, session_id_, rows_, cols_, replay, queue,
                                    evicted}]() mutable { viewer_writer_loop(job); });
  viewers_.emplace(id,
                   SessionViewer(std::move(queue), std::move(replay), conn, std::move(evicted)));
}

void SessionState::offer_to_viewers(const FrameBytes& frame) {
  if (viewers_.empty()) return;
  bool removed = false;
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    if (it->second.queue->try_send_lazy(frame, kViewerWakeAt) == ViewerQueue::SendResult::Sent) {
      ++it;
      continue;
    }
    it->second.evicted->store(true, std::memory_order_release);
    it->second.replay->drop();
    it = viewers_.erase(it);
    removed = true;
  }
  if (removed) publish_viewer_count();
}

std::optional<std::uint64_t> SessionState::publish_output(std::span<const std::uint8_t> bytes) {
  return publish_chunk(copy_chunk(bytes));
}

std::optional<std::uint64_t> SessionState::publish_chunk(Chunk bytes) {
  // What a process left behind with the terminal open writes after the end
  // is read and let go.
  if (ended_) return std::nullopt;
  const std::uint64_t seq = next_seq_++;
  const FrameBytes frame = encode_output_frame(session_id_, seq, *bytes);
  backlog_.push_back({seq, bytes});
  while (backlog_.size() > capacity_) backlog_.pop_front();
  offer_to_viewers(frame);
  if (!controller_) return std::nullopt;
  const auto now = Clock::now();
  const std::uint64_t token = token_counter_->load(std::memory_order_acquire);
  switch (offer_to_controller({seq, std::move(bytes)}, frame, now)) {
    case ControllerQueue::SendResult::Sent:
      return std::nullopt;
    case ControllerQueue::SendResult::Closed:
      return token;
    case ControllerQueue::SendResult::Full:
      if (now - controller_->progress->last() >= kControllerStallEviction) return token;
      return std::nullopt;
  }
  return std::nullopt;
}

ControllerQueue::SendResult SessionState::offer_to_controller(BacklogEntry entry,
                                                              const FrameBytes& frame,
                                                              Clock::time_point now) {
  SessionController& controller = *controller_;
  // The backlog's bound keeps them among the chunks it holds.
  if (controller.owed->append_if_left(entry, capacity_)) return ControllerQueue::SendResult::Full;
  const auto sent =
      controller.queue->try_send_lazy(ControllerMsg{frame, entry.seq}, kControllerWakeAt);
  if (sent == ControllerQueue::SendResult::Sent) controller.progress->note(now);
  if (sent == ControllerQueue::SendResult::Full) {
    // Owed from here on. Its writer turns to them once it has written what
    // the queue holds, which all came before; a backlog that keeps nothing
    // owes nothing.
    if (controller.owed->append(std::move(entry), capacity_)) {
      // Refused only by a closed queue, whose writer has ended and owes nothing more.
      (void)controller.queue->force_send(ControllerMsg::replay_follows());
    }
  }
  return sent;
}

void SessionState::evict_controller_if(std::uint64_t token) {
  if (token_counter_->load(std::memory_order_acquire) == token) drop_controller();
}

void SessionState::drop_controller() {
  if (!controller_) return;
  remove_controller();
  publish_driven_by();
}

void SessionState::detach_conn(const ConnRef& conn, platform::ThreadStarts* starts) {
  if (replaced_ && replaced_->conn == conn) replaced_.reset();
  // The successor may have been evicted already, when its writer failed.
  const bool was_controller =
      controller_ ? controller_->conn == conn : replaced_ && replaced_->successor == conn;
  if (was_controller) {
    std::optional<Replaced> back = std::exchange(replaced_, std::nullopt);
    if (back && starts && !back->conn->broken())
      attach_controller(back->conn, std::move(back->by), back->from_seq, *starts);
    else
      drop_controller();
  }
  const std::size_t before = viewers_.size();
  std::erase_if(viewers_, [&](const auto& item) { return item.second.conn == conn; });
  if (viewers_.size() != before) publish_viewer_count();
}

void SessionState::set_size(std::uint16_t rows, std::uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  offer_to_viewers(encode_frame(msg::build_size_envelope(session_id_, rows, cols)));
}

std::vector<ConnRef> SessionState::subscriber_conns() const {
  std::vector<ConnRef> conns;
  if (controller_) conns.push_back(controller_->conn);
  for (const auto& [id, viewer] : viewers_) conns.push_back(viewer.conn);
  return conns;
}

std::optional<EndedController> SessionState::end(const FrameBytes& last) {
  ended_ = true;
  replaced_.reset();
  // Refused only by a queue already closed, whose writer has ended.
  for (const auto& [id, viewer] : viewers_) (void)viewer.queue->close_with(last);
  viewers_.clear();
  if (!controller_) return std::nullopt;
  // Taken out with its queue still open, for "exit".
  EndedController ended{std::move(controller_->queue), controller_->replay, controller_->owed,
                        controller_->progress};
  controller_.reset();
  return ended;
}

std::optional<std::string> SessionState::controller_by() const {
  return controller_ ? controller_->by : std::nullopt;
}

bool SessionState::is_controller_conn(const ConnRef& conn) const {
  return controller_ && controller_->conn == conn;
}

void SessionState::publish_driven_by() const {
  // A hint in the perch record; the next change of controller writes it anew.
  if (perch_) (void)store::info::set_driven_by(*perch_, controller_by());
}

void SessionState::publish_viewer_count() const {
  // A hint in the perch record; the next change of the count writes it anew.
  if (perch_)
    (void)store::info::set_viewer_count(*perch_, static_cast<std::uint32_t>(viewers_.size()));
}

void reader_sink(const SessionRef& session, std::span<const std::uint8_t> bytes) {
  // The copy needs no lock; readers of the session wait less.
  Chunk chunk = copy_chunk(bytes);
  const std::optional<std::uint64_t> evict = session->lock()->publish_chunk(std::move(chunk));
  if (evict) session->lock()->evict_controller_if(*evict);
}

void end_session(const SessionRef& session, const FrameBytes& last) {
  const std::optional<EndedController> controller = session->lock()->end(last);
  if (!controller) return;
  const auto ended_at = Clock::now();
  const auto give_up_at = [&] {
    return std::min(ended_at, controller->progress->last()) + kControllerStallEviction;
  };
  const auto written = [&] {
    return controller->replay->wait_taken_until(give_up_at()) &&
           controller->owed->wait_taken_until(give_up_at());
  };
  while (!written()) {
    if (Clock::now() < give_up_at()) continue;
    // A brain that does not read holds no backlog of a session that has ended.
    controller->replay->drop();
    controller->owed->drop_all_but_newest();
    break;
  }
  // Taken even by a full queue; refused only by a closed one, whose writer has ended.
  (void)controller->queue->close_with(ControllerMsg{last, std::nullopt});
}

void raise_watermark(std::atomic<std::uint64_t>& watermark, std::uint64_t seq) {
  std::uint64_t current = watermark.load(std::memory_order_acquire);
  while (current < seq + 1 &&
         !watermark.compare_exchange_weak(current, seq + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
  }
}

void advance_watermark(std::atomic<std::uint64_t>& watermark, std::uint64_t seq) {
  std::uint64_t expected = seq;
  watermark.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel,
                                    std::memory_order_acquire);
}

}  // namespace mox::broker
