/*
 * Carries a session's input from producers to its terminal through one writer thread. An offer is
 * counted against the queue's limits under the mutex before it goes to the channel; the writer
 * gives back the place on receipt and the bytes after the write. Input may instead reserve room
 * first and be sent later. Destroying the handle closes the queue, which ends the writer once it
 * has drained what is left.
 */
#include "inject.hpp"

#include <algorithm>
#include <limits>

#include "mox/platform/env.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread.hpp"
#include "mox/store/info.hpp"

namespace mox::broker {

std::uint64_t input_queue_depth() {
  const auto depth = platform::env::get_u64("MOX_INPUT_QUEUE_DEPTH");
  return depth && *depth > 0 ? *depth : kDefaultInputQueueDepth;
}

InputQueue::InputQueue(std::size_t depth, std::uint64_t max_bytes)
    : chunks_(std::numeric_limits<std::size_t>::max()), depth_(depth), max_bytes_(max_bytes) {}

bool InputQueue::fits(const Room& taken, std::uint64_t size) const {
  // Reserved chunks sent on top of a full queue can bring the bytes past max_bytes_, so the min
  // keeps the unsigned subtraction from wrapping. With a limit of 100 and 150 bytes taken, 0 are
  // left and only an empty chunk fits, given a free place.
  return taken.places < depth_ && size <= max_bytes_ - std::min(taken.bytes, max_bytes_);
}

InputQueue::SendResult InputQueue::send_counted(InputChunk chunk) {
  const std::uint64_t size = chunk.size();
  const SendResult sent = chunks_.try_send(std::move(chunk));
  if (sent != SendResult::Sent) {
    platform::LockGuard lock(mutex_);
    queued_.give(size);
  }
  return sent;
}

InputQueue::SendResult InputQueue::try_send(InputChunk chunk) {
  {
    platform::LockGuard lock(mutex_);
    if (!fits(queued_, chunk.size())) return SendResult::Full;
    // Counted before the send: the writer may receive the chunk at once, and taking its place off
    // a count not yet raised would wrap below zero.
    queued_.take(chunk.size());
  }
  return send_counted(std::move(chunk));
}

bool InputQueue::try_reserve(std::uint64_t size) {
  platform::LockGuard lock(mutex_);
  const Room all{queued_.places + reserved_.places, queued_.bytes + reserved_.bytes};
  if (!fits(all, size)) return false;
  reserved_.take(size);
  return true;
}

void InputQueue::unreserve(std::uint64_t size) {
  platform::LockGuard lock(mutex_);
  reserved_.give(size);
}

InputQueue::SendResult InputQueue::send_reserved(InputChunk chunk) {
  {
    // Queued from now on, ahead of nothing it was set aside for.
    platform::LockGuard lock(mutex_);
    reserved_.give(chunk.size());
    queued_.take(chunk.size());
  }
  return send_counted(std::move(chunk));
}

std::optional<InputChunk> InputQueue::recv() {
  // Waits without the mutex, or producers would block on it while the queue is empty.
  auto chunk = chunks_.recv();
  if (chunk) {
    platform::LockGuard lock(mutex_);
    --queued_.places;
  }
  return chunk;
}

void InputQueue::done(std::size_t size) {
  platform::LockGuard lock(mutex_);
  queued_.bytes -= size;
}

HeldChunk::~HeldChunk() {
  // A moved-from or queued chunk has no queue_, so the room is given back only once.
  if (queue_) queue_->unreserve(bytes_.size());
}

InjectHandle::InjectHandle(std::shared_ptr<InputQueue> queue,
                           std::optional<std::filesystem::path> perch)
    : queue_(std::move(queue)), perch_(std::move(perch)) {}

InjectHandle::~InjectHandle() { queue_->close(); }

bool InjectHandle::enqueue(InputChunk chunk) {
  switch (queue_->try_send(std::move(chunk))) {
    case InputQueue::SendResult::Sent:
      note_offer(true);
      return true;
    case InputQueue::SendResult::Full:
      note_offer(false);
      return false;
    case InputQueue::SendResult::Closed:
      return false;
  }
  return false;
}

std::optional<HeldChunk> InjectHandle::hold(InputChunk chunk) {
  const bool room = queue_->try_reserve(chunk.size());
  note_offer(room);
  if (!room) return std::nullopt;
  return HeldChunk(queue_, std::move(chunk));
}

void InjectHandle::queue_held(HeldChunk chunk) {
  // The room is the queue's again from the send on, taken or not.
  chunk.queue_.reset();
  if (queue_->send_reserved(std::move(chunk.bytes_)) != InputQueue::SendResult::Sent)
    platform::fatal("the input queue refused held input that it had kept room for");
  note_offer(true);
}

void InjectHandle::note_offer(bool accepted) {
  const bool dropped = !accepted;
  // The exchange gives the previous state, so only an offer that changes it writes the record:
  // taken, dropped, dropped, taken makes two reports.
  if (backpressure_.exchange(dropped, std::memory_order_acq_rel) != dropped)
    report_backpressure(dropped);
}

void InjectHandle::report_backpressure(bool dropped) const {
  // A hint in the perch record; the next change of the state writes it anew.
  if (perch_) (void)store::info::set_input_backpressure(*perch_, dropped);
}

InjectRef open_inject_queue(std::shared_ptr<term::pty::PtySession> pty,
                            std::optional<std::filesystem::path> perch, std::uint64_t depth,
                            std::uint64_t max_bytes, platform::ThreadStarts& starts) {
  auto queue = std::make_shared<InputQueue>(static_cast<std::size_t>(depth), max_bytes);
  // The thread shares the queue but not the handle, whose destructor could otherwise never run to
  // close it.
  starts.add("pty-in-writer", [pty = std::move(pty), queue]() mutable {
    // A failed write is not the writer's to report: the next chunk still goes.
    while (auto chunk = queue->recv()) {
      (void)pty->write(*chunk);
      queue->done(chunk->size());
    }
    pty.reset();
  });
  return std::make_shared<InjectHandle>(std::move(queue), std::move(perch));
}

}  // namespace mox::broker
