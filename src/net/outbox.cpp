/*
 * Passes frames from callers that must not wait to a writer thread through a queue under mutex_,
 * with queued_ waking the writer for a new frame or for closing.
 */
#include "outbox.hpp"

#include <utility>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::net::nethost {

Outbox::Outbox(std::shared_ptr<FrameSink> sink, std::size_t limit)
    : sink_(std::move(sink)), limit_(limit) {
  writer_.spawn("mox-net-outbox", [this] { write_queued(); });
}

Outbox::~Outbox() {
  {
    platform::LockGuard lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  queued_.notify_one();
  // Waits with the mutex released, because the writer must take it again to see closing_.
  writer_.wait();
}

void Outbox::post(Envelope envelope) {
  {
    platform::LockGuard lock(mutex_);
    if (closing_ || overflowed_) return;
    if (queue_.size() >= limit_) {
      // The flag is never cleared, so Outboxes::of replaces this outbox at its next call.
      overflowed_ = true;
      queue_.clear();
      return;
    }
    queue_.push_back(std::move(envelope));
  }
  queued_.notify_one();
}

bool Outbox::overflowed() const {
  platform::LockGuard lock(mutex_);
  return overflowed_;
}

void Outbox::write_queued() {
  platform::UniqueLock lock(mutex_);
  for (;;) {
    queued_.wait(mutex_, [this]() MOX_REQUIRES(mutex_) { return closing_ || !queue_.empty(); });
    if (closing_) return;
    Envelope envelope = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A failed write is not the source's concern: the frames after it are tried.
    (void)sink_->write_envelope(envelope);
    lock.lock();
  }
}

OutboxPtr Outboxes::of(std::shared_ptr<FrameSink> sink) {
  platform::LockGuard lock(mutex_);
  // A live outbox owns its sink, so the sink's address cannot be reused; an expired entry's
  // address can, and is dropped before the lookup.
  std::erase_if(outboxes_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = outboxes_[sink.get()];
  if (auto live = slot.lock(); live && !live->overflowed()) return live;
  auto made = std::make_shared<Outbox>(std::move(sink), limit_);
  slot = made;
  return made;
}

}  // namespace mox::net::nethost
