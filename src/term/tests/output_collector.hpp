/*
 * Collects the bytes a reader delivers and lets a test block until enough has arrived. The sink
 * appends under a mutex and wakes the waiters, whose conditions look at the whole text so far, so
 * a match split over several chunks is still found.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "mox/term/reader.hpp"

namespace mox::term::testing {

// Gathers what a reader's sink receives, for tests to wait on.
class OutputCollector {
 public:
  reader::Sink sink() {
    // Holds its own reference to the shared state, so a reader may still call it after the
    // collector is gone.
    return [self = shared_](std::span<const std::uint8_t> chunk) {
      std::lock_guard lock(self->mutex);
      self->text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      ++self->chunks;
      self->changed.notify_all();
    };
  }

  // True once the output holds `needle`, false after `timeout`.
  bool wait_for_text(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(
        lock, timeout, [&] { return shared_->text.find(needle) != std::string::npos; });
  }

  bool wait_for_size(std::size_t size,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(shared_->mutex);
    // At least `size`: a chunk that overshoots ends the wait too.
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->text.size() >= size; });
  }

  std::string text() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->text;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    std::size_t chunks = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace mox::term::testing
