#include "translation_key_queue.hpp"

namespace mox::broker::translation {

bool KeyQueue::offer(KeyCmd command) {
  if (!in_job_.load(std::memory_order_acquire)) return !commands_.closed();
  // One that comes in just as its job ends stays behind, to be dropped when
  // the next job begins.
  return commands_.try_send(std::move(command)) != platform::Channel<KeyCmd>::SendResult::Closed;
}

void KeyQueue::begin_job() {
  drop_waiting();
  in_job_.store(true, std::memory_order_release);
}

void KeyQueue::end_job() {
  in_job_.store(false, std::memory_order_release);
  drop_waiting();
}

void KeyQueue::drop_waiting() {
  while (commands_.try_recv()) {
  }
}

}  // namespace mox::broker::translation
