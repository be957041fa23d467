#include "inject.hpp"

#include "endpoint_perch.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/thread.hpp"
#include "mox/store/info.hpp"

namespace mox::broker {

std::uint64_t input_queue_depth() {
  const auto text = platform::env::get("MOX_INPUT_QUEUE_DEPTH");
  if (!text) return kDefaultInputQueueDepth;
  const auto depth = platform::text::parse_u64(*text);
  return depth && *depth > 0 ? *depth : kDefaultInputQueueDepth;
}

InjectHandle::InjectHandle(std::shared_ptr<InputQueue> queue, std::string endpoint)
    : queue_(std::move(queue)), endpoint_(std::move(endpoint)) {}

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
  if (auto folder = endpoint_perch(endpoint_))
    (void)store::info::set_input_backpressure(*folder, dropped);
}

InjectRef open_inject_queue(std::shared_ptr<term::pty::PtySession> pty, std::string endpoint,
                            platform::ThreadStarts& starts) {
  const std::uint64_t depth = input_queue_depth();
  auto queue = std::make_shared<InputQueue>(static_cast<std::size_t>(depth));
  starts.add("pty-in-writer", [pty = std::move(pty), queue]() mutable {
    // A failed write is not the writer's to report: the next chunk still goes.
    while (auto chunk = queue->recv()) (void)pty->write(*chunk);
    pty.reset();
  });
  return std::make_shared<InjectHandle>(std::move(queue), std::move(endpoint));
}

}  // namespace mox::broker
