#include "inject.hpp"

#include <algorithm>

#include "mox/platform/env.hpp"
#include "mox/platform/thread.hpp"
#include "mox/store/info.hpp"

namespace mox::broker {

std::uint64_t input_queue_depth() {
  const auto depth = platform::env::get_u64("MOX_INPUT_QUEUE_DEPTH");
  return depth && *depth > 0 ? *depth : kDefaultInputQueueDepth;
}

InputQueue::SendResult InputQueue::try_send(InputChunk chunk) {
  const std::uint64_t size = chunk.size();
  std::uint64_t held = bytes_.load(std::memory_order_acquire);
  do {
    if (size > max_bytes_ - std::min(held, max_bytes_)) return SendResult::Full;
  } while (!bytes_.compare_exchange_weak(held, held + size, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  const SendResult sent = chunks_.try_send(std::move(chunk));
  if (sent != SendResult::Sent) done(size);
  return sent;
}

InjectHandle::InjectHandle(std::shared_ptr<InputQueue> queue,
                           std::optional<std::filesystem::path> perch)
    : queue_(std::move(queue)), perch_(std::move(perch)) {}

InjectHandle::~InjectHandle() { queue_->close(); }

bool InjectHandle::enqueue(InputChunk chunk) {
  switch (queue_->try_send(std::move(chunk))) {
    case InputQueue::SendResult::Sent:
      if (backpressure_.exchange(false, std::memory_order_acq_rel)) report_backpressure(false);
      return true;
    case InputQueue::SendResult::Full:
      if (!backpressure_.exchange(true, std::memory_order_acq_rel)) report_backpressure(true);
      return false;
    case InputQueue::SendResult::Closed:
      return false;
  }
  return false;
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
