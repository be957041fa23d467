#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/term/pty.hpp"
#include "mox/term/pty_writer.hpp"
#include "mox/term/terminal_error.hpp"

namespace mox::term::reader {

// Takes each chunk of output, on the reader thread, in the order read.
using Sink = std::move_only_function<void(std::span<const std::uint8_t>)>;

// What the reader thread shares with its starter.
struct ReaderState {
  std::atomic<std::uint64_t> cpr_count{0};
  std::atomic<std::uint64_t> bytes_read{0};

  // Set once the thread has dropped the stream, the writer and the sink.
  void mark_finished();
  bool wait_finished(std::chrono::milliseconds timeout);

 private:
  platform::Mutex mutex_;
  platform::CondVar finished_cv_;
  bool finished_ MOX_GUARDED_BY(mutex_) = false;
};

// The handle of one `pty-reader` thread. The thread is detached: nothing joins
// it, it ends when the child's output ends.
struct ReaderHandle {
  std::shared_ptr<ReaderState> state;

  std::uint64_t cpr_count() const { return state->cpr_count.load(std::memory_order_relaxed); }
  std::uint64_t bytes_read() const { return state->bytes_read.load(std::memory_order_relaxed); }
  // True once the thread has ended, false when `timeout` passed first.
  bool wait_finished(std::chrono::milliseconds timeout) const {
    return state->wait_finished(timeout);
  }
};

// How much of the query ESC [ 6 n has been matched (0 to 3); carried across reads.
struct CprMatcher {
  std::uint8_t matched = 0;
};

// Complete cursor-position queries in `chunk`, counting a query split across
// chunks once, in the chunk that completes it.
std::uint64_t count_cpr_queries(CprMatcher& matcher, std::span<const std::uint8_t> chunk);

// Takes the session's output stream and starts its reader; a second call fails
// with ReaderTaken and drops the sink uncalled.
[[nodiscard]] std::expected<ReaderHandle, TerminalError> start_reader(pty::PtySession& session,
                                                                      Sink sink);
// The same, with the thread started by `starts`.
[[nodiscard]] std::expected<ReaderHandle, TerminalError> start_reader(
    pty::PtySession& session, Sink sink, platform::ThreadStarts& starts);

ReaderHandle start_reader_thread(platform::UniqueFd stream, std::shared_ptr<pty::PtyWriter> writer,
                                 Sink sink);

}  // namespace mox::term::reader
