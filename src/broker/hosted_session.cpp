/*
 * Numbers a session's output and gets it to its subscribers. publish_chunk stores a chunk in the
 * backlog under the next seq and pushes its frame into the viewers' queues, while a controller's
 * writer pulls: next_for_controller sleeps on writers_ until there is work, and
 * take_for_controller copies out a batch. The writer moves its link's position as frames go out,
 * and the session reads it to decide when to wake, trim and evict. SessionState runs under
 * HostedSession's mutex. The last output must be published before end, since later chunks are
 * dropped.
 */
#include "hosted_session.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <utility>

#include "controller_writer.hpp"
#include "mox/store/info.hpp"
#include "mox/wire/msg.hpp"
#include "output_frame.hpp"
#include "viewer_writer.hpp"

namespace mox::broker {

namespace msg = wire::msg;
namespace net = wire::net;

using Clock = std::chrono::steady_clock;

SessionViewer::SessionViewer(std::shared_ptr<ViewerQueue> q, ReplayRef r, ConnRef c,
                             std::shared_ptr<std::atomic<bool>> e)
    : queue(std::move(q)), replay(std::move(r)), conn(std::move(c)), evicted(std::move(e)) {}

SessionViewer::~SessionViewer() {
  // Null after a move, so destroying the moved-from temporary in attach_viewer does not close the
  // queue its successor uses.
  if (queue) queue->close();
}

SessionState::SessionState(HostedSession& owner, std::uint64_t session_id, std::size_t capacity,
                           std::optional<std::filesystem::path> perch, std::uint16_t rows,
                           std::uint16_t cols)
    : owner_(owner),
      perch_(std::move(perch)),
      watermark_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      session_id_(session_id),
      capacity_(capacity),
      rows_(rows),
      cols_(cols) {}

HostedSession::HostedSession(std::uint64_t session_id, std::size_t capacity,
                             std::optional<std::filesystem::path> perch, std::uint16_t rows,
                             std::uint16_t cols)
    : state_(*this, session_id, capacity, std::move(perch), rows, cols) {}

HostedSession::Locked HostedSession::lock() {
  platform::UniqueLock lock(mutex_);
  return Locked(std::move(lock), state_);
}

std::optional<HostedSession::Locked> HostedSession::try_lock() {
  if (!mutex_.try_lock()) return std::nullopt;
  // try_lock already holds the mutex; adopting it leaves one owner to release it.
  platform::UniqueLock lock(mutex_, std::adopt_lock);
  return Locked(std::move(lock), state_);
}

ControllerTake HostedSession::next_for_controller(const ControllerLink& link, bool nap) {
  platform::LockGuard lock(mutex_);
  // A napping writer is not counted in sleeping_writers_, so publish_chunk asks for a wake-up only
  // at kControllerWakeAt chunks. The result is ignored because the next test looks again with a
  // minimum of one.
  if (nap)
    (void)writers_.wait_for(mutex_, kControllerNap, [&]() MOX_REQUIRES(mutex_) {
      return state_.controller_has_work(link, kControllerWakeAt);
    });
  if (!state_.controller_has_work(link, 1)) {
    // Changed under the mutex, so a publisher sees the count before this writer sleeps and its
    // next chunk wakes it.
    ++state_.sleeping_writers_;
    writers_.wait(mutex_,
                  [&]() MOX_REQUIRES(mutex_) { return state_.controller_has_work(link, 1); });
    --state_.sleeping_writers_;
  }
  return state_.take_for_controller(link);
}

void HostedSession::wait_for_ending_controller(const ControllerLink& link) {
  platform::LockGuard lock(mutex_);
  for (;;) {
    // Worked out afresh each round: progress at second 3 moves a deadline of 5 to 8.
    const auto give_up_at = link.last_progress() + kControllerStallEviction;
    if (writers_.wait_until(mutex_, give_up_at,
                            [&]() MOX_REQUIRES(mutex_) { return !state_.is_ending(link); }))
      return;
    // It may have got on meanwhile, which moves the time to give up.
    if (Clock::now() >= link.last_progress() + kControllerStallEviction) {
      state_.give_up_on_ending();
      return;
    }
  }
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
    // Built before attach_controller, which clears both controller_ and replaced_, and stored only
    // afterwards. A connection that subscribes again is not its own fallback.
    if (controller_ && controller_->conn() != conn)
      replaced = Replaced{controller_->conn(), controller_->by, controller_->link->position, conn};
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
  // A named brain displaces a nameless controller even without Take, and no Replaced is kept, so
  // control does not return.
  if (!controller_->by) {
    attach_controller(conn, by, from_seq, starts);
    return msg::SubscribeOutcome::controller();
  }
  if (intent == net::AttachIntent::Take) {
    // Its writer ends with it once it has written what it had taken.
    controller_->link->set_farewell(encode_frame(msg::build_displaced_envelope(session_id_, *by)));
    // The farewell has to be set before this, since afterwards controller_ holds the new link.
    attach_controller(conn, by, from_seq, starts);
    return msg::SubscribeOutcome::took_control();
  }
  return msg::SubscribeOutcome::busy_controlled(*controller_->by);
}

std::uint64_t SessionState::replay_start(std::uint64_t from_seq) const {
  // With capacity_ 100, next_seq_ 1000 and 150 chunks held, a viewer asking for 0 starts at 900,
  // and one asking for 2000 starts at 1000.
  const std::uint64_t backlog_start = next_seq_ - std::min(backlog_.size(), capacity_);
  return std::clamp(from_seq, backlog_start, next_seq_);
}

std::uint64_t SessionState::controller_start(std::uint64_t from_seq) const {
  // In the same case a controller asking for 0 starts at 850, the oldest chunk held.
  return std::clamp(from_seq, oldest_held(), next_seq_);
}

ReplayRef SessionState::replay_from(std::uint64_t from_seq) const {
  // The backlog's seqs follow one another, so where to start is a subtraction.
  const auto skip = static_cast<std::ptrdiff_t>(replay_start(from_seq) - oldest_held());
  // The replay has a deque of its own, so trimming the backlog later takes nothing from it.
  return std::make_shared<Replay>(
      std::deque<BacklogEntry>(backlog_.begin() + skip, backlog_.end()));
}

void SessionState::remove_controller() {
  if (!controller_) return;
  controller_->link->let_go();
  controller_.reset();
  // Without this a writer sleeping in next_for_controller would not notice that its link no longer
  // serves.
  owner_.wake_writers();
}

void SessionState::attach_controller(const ConnRef& conn, std::optional<std::string> by,
                                     std::uint64_t from_seq, platform::ThreadStarts& starts) {
  // A new position is made here; a controller that gets control back keeps its old one through
  // install_controller.
  install_controller(conn, std::move(by), std::make_shared<Position>(controller_start(from_seq)),
                     starts);
}

void SessionState::install_controller(const ConnRef& conn, std::optional<std::string> by,
                                      PositionRef position, platform::ThreadStarts& starts) {
  remove_controller();
  replaced_.reset();
  auto link = std::make_shared<ControllerLink>(std::move(position), conn);
  controller_.emplace(SessionController{link, std::move(by)});
  // The job shares ownership of the session and the link, so both outlive the writer's use of
  // them. shared_from_this needs the session to be owned by a shared_ptr already.
  starts.add("ctrl-writer",
             [job = ControllerWriterJob{owner_.shared_from_this(), link, watermark_,
                                        session_id_}]() mutable { controller_writer_loop(job); });
  publish_driven_by();
}

void SessionState::attach_viewer(const ConnRef& conn, std::uint64_t from_seq,
                                 platform::ThreadStarts& starts) {
  const std::uint64_t id = next_viewer_id_++;
  auto queue = std::make_shared<ViewerQueue>(kViewerQueueDepth);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  // The replay is copied and the queue registered under one lock, so they meet without gap or
  // repeat: if next_seq_ is 1000, the replay ends at 999 and the queue's first chunk is 1000.
  ReplayRef replay = replay_from(from_seq);
  starts.add("viewer-writer",
             [job = ViewerWriterJob{conn, session_id_, rows_, cols_, replay, queue,
                                    evicted}]() mutable { viewer_writer_loop(job); });
  // The moves must follow the job above, which copies the same pointers.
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
    // Raised before erase, whose destructor closes the queue, so a writer that finds the queue
    // closed can already see that it was evicted.
    it->second.evicted->store(true, std::memory_order_release);
    it->second.replay->drop();
    it = viewers_.erase(it);
    removed = true;
  }
  if (removed) publish_viewer_count();
}

bool SessionState::publish_output(std::span<const std::uint8_t> bytes) {
  return publish_chunk(copy_chunk(bytes));
}

bool SessionState::publish_chunk(Chunk bytes) {
  // What a process left behind with the terminal open writes after the end
  // is read and let go.
  if (ended_) return false;
  const std::uint64_t seq = next_seq_++;
  // Encoded here only for viewers, who share it; a controller's writer
  // encodes what it takes, outside the lock, unless a viewer still holds it.
  const FrameBytes frame =
      viewers_.empty() ? nullptr : encode_output_frame(session_id_, seq, *bytes);
  // The entry refers to the frame weakly (frames_of locks it), so the backlog does not keep
  // encoded frames alive.
  backlog_.push_back({seq, std::move(bytes), frame});
  offer_to_viewers(frame);
  // Checked before trimming, so that a controller dropped here no longer holds chunks back.
  if (controller_ && controller_stalled(seq, Clock::now())) drop_controller();
  trim_backlog();
  if (!controller_) return false;
  const std::uint64_t position = controller_->link->position->load(std::memory_order_acquire);
  // With position 100, a napping writer is left alone while next_seq_ is 115 and woken at 116; a
  // sleeping one is woken for any chunk.
  return sleeping_writers_ > 0 || next_seq_ - position >= kControllerWakeAt;
}

// Runs only when a chunk is published, so a controller is not evicted by this test while the child
// is silent. Position is the next seq to write: when seq 10 is published, position 10 means 0 to 9
// are out.
bool SessionState::controller_stalled(std::uint64_t seq, Clock::time_point now) {
  ControllerLink& link = *controller_->link;
  if (link.writer_ended) return true;
  if (link.position->load(std::memory_order_acquire) >= seq) {
    // It had written everything before: it is behind from now on, if at all.
    link.caught_up.note(now);
    return false;
  }
  return now - link.last_progress() >= kControllerStallEviction;
}

void SessionState::trim_backlog() {
  // A controller behind, or one that may take control back, is kept its
  // chunks, up to kControllerKeptBehind past the backlog.
  std::uint64_t needed = next_seq_;
  if (controller_) needed = std::min(needed, controller_->link->position->load());
  if (replaced_) needed = std::min(needed, replaced_->position->load());
  // With capacity_ 100 and needed 40, chunks 0 to 39 go while more than 100 are held, but chunk 40
  // stays until the backlog exceeds 4196; past that the oldest goes even if still needed.
  while (backlog_.size() > capacity_ &&
         (backlog_.front().seq < needed || backlog_.size() > capacity_ + kControllerKeptBehind))
    backlog_.pop_front();
}

bool SessionState::controller_has_work(const ControllerLink& link, std::uint64_t min_chunks) const {
  // The minimum does not apply here: a writer with only its last frame left must wake too.
  if (!link.serving() || is_ending(link)) return true;
  const std::uint64_t from =
      std::max(link.position->load(std::memory_order_acquire), oldest_held());
  // The inner min keeps the unsigned subtraction from wrapping. With next_seq_ 20, position 5 and
  // oldest held 8, 12 chunks are waiting.
  return next_seq_ - std::min(from, next_seq_) >= min_chunks;
}

ControllerTake SessionState::take_for_controller(const ControllerLink& link) {
  ControllerTake take;
  if (!link.serving()) {
    take.done = true;
    take.last_frame = link.farewell();
    return take;
  }
  // The position itself is reported, not the later start after a gap, because write_take compares
  // it with the link's position to notice another writer's progress.
  take.position = link.position->load(std::memory_order_acquire);
  // Where the session no longer holds the next chunks, the brain sees the jump in seq.
  const std::uint64_t from = std::max(take.position, oldest_held());
  if (from < next_seq_) {
    const auto begin = backlog_.begin() + static_cast<std::ptrdiff_t>(from - oldest_held());
    const auto count =
        static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(kControllerBatch, next_seq_ - from));
    take.entries.assign(begin, begin + count);
    return take;
  }
  // Reached only when no chunk is left to take, which puts "exit" behind all the output still
  // held.
  if (is_ending(link)) {
    take.done = true;
    take.last_frame = exit_frame_;
    finish_ending();
  }
  return take;
}

void SessionState::writer_ended(ControllerLink& link) {
  link.writer_ended = true;
  // False if the writer already took "exit", so finish_ending does not run twice.
  if (is_ending(link)) finish_ending();
}

void SessionState::finish_ending() {
  // Needs ending_ to be set; both callers check is_ending first.
  ending_->let_go();
  ending_.reset();
  // Nobody is owed any of it now.
  backlog_.clear();
  // The end waits on it.
  owner_.wake_writers();
}

void SessionState::drop_controller() {
  if (!controller_) return;
  // remove_controller leaves the perch record alone, as install_controller follows it with the new
  // name; here nobody follows.
  remove_controller();
  publish_driven_by();
}

void SessionState::detach_conn(const ConnRef& conn, platform::ThreadStarts* starts) {
  if (replaced_ && replaced_->conn == conn) replaced_.reset();
  // The successor may have been evicted already, when its writer failed.
  const bool was_controller =
      controller_ ? controller_->conn() == conn : replaced_ && replaced_->successor == conn;
  if (was_controller) {
    // Taken out first, because install_controller resets replaced_ while it still needs these
    // values.
    std::optional<Replaced> back = std::exchange(replaced_, std::nullopt);
    // If B silently replaced A and then goes, A resumes at its own position, whose chunks
    // trim_backlog counted as needed. Without starts there is no way to run its writer, so control
    // is dropped.
    if (back && starts && !back->conn->broken())
      install_controller(back->conn, std::move(back->by), std::move(back->position), *starts);
    else
      drop_controller();
  }
  const std::size_t before = viewers_.size();
  // Erasing closes the queue but leaves evicted unset, unlike in offer_to_viewers.
  std::erase_if(viewers_, [&](const auto& item) { return item.second.conn == conn; });
  if (viewers_.size() != before) publish_viewer_count();
}

void SessionState::set_size(std::uint16_t rows, std::uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  // Later viewers get the stored size through their job. Present ones get it in their queue, in
  // order with the output, and a full queue evicts here as well.
  if (viewers_.empty()) return;
  offer_to_viewers(encode_frame(msg::build_size_envelope(session_id_, rows, cols)));
}

// A connection is listed once per role, so it can appear more than once.
std::vector<ConnRef> SessionState::subscriber_conns() const {
  std::vector<ConnRef> conns;
  if (controller_) conns.push_back(controller_->conn());
  for (const auto& [id, viewer] : viewers_) conns.push_back(viewer.conn);
  return conns;
}

ControllerLinkRef SessionState::end(const FrameBytes& last) {
  ended_ = true;
  replaced_.reset();
  // Refused only by a queue already closed, whose writer has ended.
  for (const auto& [id, viewer] : viewers_) (void)viewer.queue->close_with(last);
  viewers_.clear();
  // A controller whose writer has ended is owed nothing more.
  if (!controller_ || controller_->link->writer_ended) {
    remove_controller();
    backlog_.clear();
    // Null tells end_session that there is nothing to wait for.
    return nullptr;
  }
  exit_frame_ = last;
  ending_ = controller_->link;
  // Reset directly, not through remove_controller: that would let the link go, and its writer
  // would stop before the remaining chunks and "exit".
  controller_.reset();
  owner_.wake_writers();
  return ending_;
}

void SessionState::give_up_on_ending() {
  // Erasing raises oldest_held: with 100 to 499 held, only 499 stays, and a writer at 100 takes
  // that next, then "exit".
  if (backlog_.size() > 1) backlog_.erase(backlog_.begin(), backlog_.end() - 1);
}

// None means either no controller or a nameless one.
std::optional<std::string> SessionState::controller_by() const {
  return controller_ ? controller_->by : std::nullopt;
}

bool SessionState::is_controller_conn(const ConnRef& conn) const {
  return controller_ && controller_->conn() == conn;
}

std::uint64_t SessionState::resume_watermark() const {
  // One watermark serves all the session's controllers in turn. It can lag behind trimming: with
  // watermark 30 and oldest held 50, the answer is 50.
  return std::max(watermark_->load(std::memory_order_acquire), oldest_held());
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

// The view from lock() is a temporary of the condition, so the mutex is free again before
// wake_writers runs.
void reader_sink(const SessionRef& session, std::span<const std::uint8_t> bytes) {
  // The copy needs no lock; readers of the session wait less.
  Chunk chunk = copy_chunk(bytes);
  // Woken once the lock is let go, so that it does not wake only to wait for it.
  if (session->lock()->publish_chunk(std::move(chunk))) session->wake_writers();
}

void end_session(const SessionRef& session, const FrameBytes& last) {
  // The lock ends with this statement, as it must: the wait below takes the same mutex.
  const ControllerLinkRef controller = session->lock()->end(last);
  if (controller) session->wait_for_ending_controller(*controller);
}

void raise_watermark(std::atomic<std::uint64_t>& watermark, std::uint64_t seq) {
  std::uint64_t current = watermark.load(std::memory_order_acquire);
  // A failed exchange reloads current, so the loop ends once another writer has raised it far
  // enough. At 12, seq 9 changes nothing.
  while (current < seq + 1 &&
         !watermark.compare_exchange_weak(current, seq + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
  }
}

}  // namespace mox::broker
