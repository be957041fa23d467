#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "mox/platform/child.hpp"
#include "mox/platform/deadline_mutex.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/platform/unique_fd.hpp"
#include "translation_key_queue.hpp"
#include "translation_lines.hpp"

// A session's translation binary as a running process: its input written one
// line at a time, its output read into a queue of key commands.
namespace mox::broker::translation {

using platform::IoResult;

// How long the "init" line may wait for the binary to read its input, and a
// notice for another line to be done with it.
inline constexpr std::chrono::milliseconds kNoticeWriteBound{250};

using Clock = std::chrono::steady_clock;

// Now plus `budget`, held at the clock's end instead of overflowing.
Clock::time_point deadline_after(std::chrono::milliseconds budget);
// What is left until `deadline`, zero once it has passed.
Clock::duration time_left(Clock::time_point deadline);

// What the reader of a binary's output has done so far, for a look from outside.
struct OutputFigures {
  std::atomic<std::uint64_t> read{0};
  // Bytes looked at for the end of a line.
  std::atomic<std::uint64_t> looked_at{0};
  // The most bytes held at once for a line.
  std::atomic<std::uint64_t> most_kept{0};
};

class TranslatorProcess {
 public:
  // Takes the started child and our end of its input pipe, which it makes
  // non-blocking so that every write can be bounded in time, and the figures
  // its output reader keeps.
  TranslatorProcess(platform::Child child, platform::UniqueFd stdin_pipe,
                    std::shared_ptr<const OutputFigures> figures = nullptr);
  TranslatorProcess(const TranslatorProcess&) = delete;
  TranslatorProcess& operator=(const TranslatorProcess&) = delete;
  ~TranslatorProcess();

  // Writes the line and its LF whole under the input lock; succeeds without
  // writing once the input is closed. A line the binary does not take within
  // `bound` fails, and so does every line after it: a half-written line would
  // garble the next one, so the input is closed and counted as failed. Waiting
  // for the lock counts against the bound, with at least kNoticeWriteBound.
  [[nodiscard]] IoResult<> send_line(const ToBinary& message, std::chrono::milliseconds bound);
  // Writes a short line whole now or not at all, for a notice that the binary
  // may miss: a pipe takes a write of up to PIPE_BUF bytes at once or not at
  // all. One that finds no room, or a binary gone, fails and leaves the input
  // as it was; so does one that waited kNoticeWriteBound for another line.
  [[nodiscard]] IoResult<> send_notice(const ToBinary& message);
  // The binary sees the end of its input.
  void close_stdin();
  // Closes the input, gives the binary 500 ms to exit, then kills it; reaps it
  // either way. A second call does nothing.
  void shutdown();
  // None when the process was not started with its reader.
  const OutputFigures* output_figures() const { return figures_.get(); }

 private:
  platform::Mutex child_mutex_;
  std::optional<platform::Child> child_ MOX_GUARDED_BY(child_mutex_);
  // Timed, so that a writer stuck behind a stalled line gives up in time too.
  platform::DeadlineMutex stdin_mutex_;
  platform::UniqueFd stdin_ MOX_GUARDED_BY(stdin_mutex_);
  // Writes `text` under the input lock, waited for until `lock_by`: waiting
  // for room until `room_by`, or with none at once, whole or not at all.
  [[nodiscard]] IoResult<> write_line(std::string_view text, Clock::time_point lock_by,
                                      std::optional<Clock::time_point> room_by);

  bool stdin_failed_ MOX_GUARDED_BY(stdin_mutex_) = false;
  std::shared_ptr<const OutputFigures> figures_;
};

// Starts the binary at `path` (no arguments, the broker's folder and
// environment, its error output shared with ours) and its output reader, a
// thread of `threads`, which reads lines of up to `max_line` bytes.
[[nodiscard]] IoResult<std::shared_ptr<TranslatorProcess>> spawn_translator(
    std::string_view path, std::shared_ptr<KeyQueue> keys, std::size_t max_line,
    const platform::ThreadGroup& threads);

// Reads the binary's output as key commands until it ends, a line is not
// UTF-8, the worker has gone or the binary was refused; then closes the
// queue. A line longer than `max_line` bytes is skipped as a bad line, or
// refuses the binary during a job. Keeps `figures` up to date.
void stdout_reader_loop(platform::UniqueFd output, std::shared_ptr<KeyQueue> keys,
                        std::size_t max_line, OutputFigures& figures);

}  // namespace mox::broker::translation
