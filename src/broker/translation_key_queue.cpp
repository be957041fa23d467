/*
 * Passes commands between two threads under one mutex, with one condition variable for the
 * different things its waiters look for. Commands are kept only between begin_job and end_job, and
 * both of these empty the queue. Closing is for good: a refusal closes and drops what waits, while
 * a plain close leaves it to be received.
 */
#include "translation_key_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace mox::broker::translation {

KeyQueue::KeyQueue(std::uint64_t max_waiting) : max_waiting_(max_waiting) {}

std::uint64_t KeyQueue::size_of(const KeyCmd& command) {
  std::uint64_t size = sizeof(KeyCmd);
  if (const auto* key = std::get_if<Key>(&command)) size += key->key.size();
  if (const auto* text = std::get_if<Text>(&command)) size += text->text.size();
  return size;
}

bool KeyQueue::offer(KeyCmd command) {
  {
    platform::LockGuard lock(mutex_);
    if (closed_) return false;
    // One that comes in just as its job ends stays behind, to be dropped when
    // the next job begins.
    if (!in_job_) return true;
    const std::uint64_t size = size_of(command);
    // The inner minimum keeps the unsigned subtraction from wrapping. After a lone command of 2000
    // bytes against a bound of 1000, the room left is 1000 - 1000 = 0.
    if (!waiting_.empty() && size > max_waiting_ - std::min(waiting_bytes_, max_waiting_)) {
      refuse(fmt::format("more than {} bytes of key commands waiting", max_waiting_));
      return false;
    }
    waiting_.push_back(std::move(command));
    waiting_bytes_ += size;
  }
  changed_.notify_all();
  return true;
}

bool KeyQueue::refuse_in_job(std::string reason) {
  {
    platform::LockGuard lock(mutex_);
    if (!in_job_ || closed_) return false;
    refuse(std::move(reason));
  }
  return true;
}

void KeyQueue::refuse(std::string reason) {
  refusal_ = std::move(reason);
  closed_ = true;
  // Nothing of the refused binary is typed, and its commands hold nothing.
  drop_waiting();
  changed_.notify_all();
}

void KeyQueue::begin_job() {
  platform::LockGuard lock(mutex_);
  drop_waiting();
  in_job_ = true;
}

void KeyQueue::end_job() {
  platform::LockGuard lock(mutex_);
  in_job_ = false;
  drop_waiting();
}

std::optional<KeyCmd> KeyQueue::recv_for(Clock::duration timeout) {
  platform::LockGuard lock(mutex_);
  changed_.wait_for(mutex_, timeout,
                    [&]() MOX_REQUIRES(mutex_) { return closed_ || !waiting_.empty(); });
  // Looks at the commands and not at closed_, so what waited when the queue was closed still comes
  // out.
  if (waiting_.empty()) return std::nullopt;
  KeyCmd command = std::move(waiting_.front());
  waiting_.pop_front();
  // Measured after the move, when the text is in `command`, so it takes off the same size that
  // offer added.
  waiting_bytes_ -= size_of(command);
  return command;
}

bool KeyQueue::pause_for(Clock::duration pause) {
  platform::LockGuard lock(mutex_);
  // New commands and a plain close wake this wait too, but only a refusal ends it early.
  return !changed_.wait_for(mutex_, pause,
                            [&]() MOX_REQUIRES(mutex_) { return refusal_.has_value(); });
}

bool KeyQueue::ended() const {
  platform::LockGuard lock(mutex_);
  return closed_ && waiting_.empty();
}

std::optional<std::string> KeyQueue::refusal() const {
  platform::LockGuard lock(mutex_);
  return refusal_;
}

void KeyQueue::close() {
  {
    platform::LockGuard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void KeyQueue::drop_waiting() {
  waiting_.clear();
  waiting_bytes_ = 0;
}

}  // namespace mox::broker::translation
