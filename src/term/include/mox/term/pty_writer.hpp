#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "mox/platform/io_error.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/platform/unique_fd.hpp"

namespace mox::term::pty {

// The input side of a pty, shared by the session's input writes and the reader's
// cursor-position answers. Each input write and each batch of answers happens
// under one hold of the lock, so an answer never lands inside an input write.
//
// The reader must never wait for input to drain: the input writer may hold the
// lock while the child does not read, and the child may be blocked on output that
// only the reader drains. So answers are owed rather than written: the reader
// only tries the lock and writes without blocking, and whatever it could not
// write stays owed until the input writer (after its chunk) or a later attempt
// of the reader writes it.
class PtyWriter {
 public:
  // `fd` is a non-blocking duplicate of the pty master.
  explicit PtyWriter(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  // All of `bytes`, waiting for the child to read as needed, then the owed answers
  // that can go without waiting.
  [[nodiscard]] platform::IoResult<> write_all(std::span<const std::uint8_t> bytes)
      MOX_EXCLUDES(mutex_);

  // Owes `count` more answers and writes them if that needs no waiting.
  void answer_queries(std::uint64_t count);
  // Writes owed answers if that needs no waiting; true when some are still owed.
  bool retry_answers() MOX_EXCLUDES(mutex_);
  bool answers_owed() const;

 private:
  // Writes owed answers without waiting.
  void flush_owed_locked() MOX_REQUIRES(mutex_);

  platform::Mutex mutex_;
  platform::UniqueFd fd_ MOX_GUARDED_BY(mutex_);
  // Answers nobody has started writing yet.
  std::atomic<std::uint64_t> owed_{0};
  // The unwritten rest of answers whose writing has begun.
  std::string started_ MOX_GUARDED_BY(mutex_);
  std::atomic<bool> started_pending_{false};
};

}  // namespace mox::term::pty
