#include "inject.hpp"

#include <algorithm>

#include "mox/platform/env.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/thread.hpp"
#include "mox/store/info.hpp"

namespace mox::broker {

std::uint64_t input_queue_depth() {
  const auto depth = platform::env::get_u64("MOX_INPUT_QUEUE_DEPTH");
  return depth && *depth > 0 ? *depth : kDefaultInputQueueDepth;
}

namespace {

// Adds `amount` to `count` unless that would pass `bound`.
bool take_room(std::atomic<std::uint64_t>& count, std::uint64_t amount, std::uint64_t bound) {
  std::uint64_t now = count.load(std::memory_order_acquire);
  do {
    if (amount > bound - std::min(now, bound)) return false;
  } while (!count.compare_exchange_weak(now, now + amount, std::memory_order_acq_rel,
                                        std::memory_order_acquire));
  return true;
}

}  // namespace

bool InputQueue::try_reserve(std::uint64_t size) {
  if (!take_room(places_, 1, depth_)) return false;
  if (take_room(bytes_, size, max_bytes_)) return true;
  places_.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

void InputQueue::unreserve(std::uint64_t size) {
  places_.fetch_sub(1, std::memory_order_acq_rel);
  done(size);
}

InputQueue::SendResult InputQueue::send_reserved(InputChunk chunk) {
  const std::uint64_t size = chunk.size();
  const SendResult sent = chunks_.try_send(std::move(chunk));
  if (sent != SendResult::Sent) unreserve(size);
  return sent;
}

InputQueue::SendResult InputQueue::try_send(InputChunk chunk) {
  if (!try_reserve(chunk.size())) return SendResult::Full;
  return send_reserved(std::move(chunk));
}

std::optional<InputChunk> InputQueue::recv() {
  auto chunk = chunks_.recv();
  if (chunk) places_.fetch_sub(1, std::memory_order_acq_rel);
  return chunk;
}

HeldChunk::~HeldChunk() {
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
}

void InjectHandle::note_offer(bool accepted) {
  const bool dropped = !accepted;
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
