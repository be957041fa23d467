/*
 * Runs a translation binary as a child process and guards both ends of the talk with it. Writers
 * share one input pipe under a timed lock, and each write is bounded in time or made at once. A
 * separate thread reads the output, splits it into lines and offers the parsed commands to the key
 * queue, which it closes when reading ends. Shutdown closes the input first, so that the binary
 * can leave by itself before it is killed.
 */
#include "translation_process.hpp"

#include <fmt/format.h>
#include <limits.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "mox/platform/diagnostic.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/process.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/utf8.hpp"
#include "translation_line_reader.hpp"

namespace mox::broker::translation {
namespace {

namespace fd_io = platform::fd_io;
using namespace std::chrono_literals;
using platform::IoErrorKind;

constexpr auto kExitGrace = 500ms;
constexpr auto kExitPoll = 20ms;

// Failure is fatal because a blocking pipe could hold a writer past its deadline.
void make_nonblocking(int fd) {
  if (auto set = platform::set_nonblocking(fd); !set)
    platform::fatal("a fresh pipe refused non-blocking mode: " + set.error().message);
}

// Rewords the timeout alone, so that the message names the binary; other errors pass through
// unchanged.
[[nodiscard]] IoResult<> write_all_before(int fd, std::string_view bytes,
                                          Clock::time_point deadline) {
  auto written = fd_io::write_all_until(fd, fd_io::bytes_of(bytes), deadline);
  if (!written && written.error().kind == IoErrorKind::TimedOut)
    return platform::io_fail(IoErrorKind::TimedOut,
                             "the translation binary stopped reading its input");
  return written;
}

// One line of the binary's output; false when reading must stop.
bool take_line(std::string_view line, KeyQueue& keys) {
  // Checked before parsing and printing, so that neither sees broken text. Unlike a bad command,
  // which is reported and skipped, this ends the reading.
  if (!platform::text::is_valid_utf8(line)) return false;
  const std::string_view trimmed = platform::text::trim(line);
  if (trimmed.empty()) return true;
  auto command = read_key_cmd(trimmed);
  if (!command) {
    platform::diagnostic::print("TRANSLATION_BIN_BAD_LINE: ",
                                fmt::format("{}: {}", command.error(), trimmed));
    return true;
  }
  // The queue's answer decides whether reading goes on.
  return keys.offer(std::move(*command));
}

// A line past the bound: a job's binary is refused, else the line is skipped
// as a bad one; false when reading must stop.
bool take_too_long(std::string_view start, std::size_t max_line, KeyQueue& keys) {
  const std::string reason = fmt::format("a line longer than {} bytes", max_line);
  if (keys.refuse_in_job(reason)) return false;
  platform::diagnostic::print("TRANSLATION_BIN_BAD_LINE: ", fmt::format("{}: {}…", reason, start));
  return true;
}

}  // namespace

Clock::time_point deadline_after(std::chrono::milliseconds budget) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // The cast rounds the room down to whole milliseconds, so a budget below it can be added without
  // overflow.
  return budget >= room ? Clock::time_point::max() : now + budget;
}

// Compares before subtracting, so a passed deadline never gives a negative wait.
Clock::duration time_left(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

TranslatorProcess::TranslatorProcess(platform::Child child, platform::UniqueFd stdin_pipe,
                                     std::shared_ptr<const OutputFigures> figures)
    : child_(std::move(child)), stdin_(std::move(stdin_pipe)), figures_(std::move(figures)) {
  make_nonblocking(stdin_.get());
}

TranslatorProcess::~TranslatorProcess() { shutdown(); }

IoResult<> TranslatorProcess::send_line(const ToBinary& message, std::chrono::milliseconds bound) {
  std::string text = encode_line(message);
  text.push_back('\n');
  const auto deadline = deadline_after(bound);
  // The lock and the write have separate limits. With a bound of 100 ms the lock is waited for up
  // to 250 ms, but the write must still be done 100 ms after the call; with 5000 ms both limits
  // are 5000 ms.
  return write_line(text, std::max(deadline, deadline_after(kNoticeWriteBound)), deadline);
}

IoResult<> TranslatorProcess::send_notice(const ToBinary& message) {
  std::string text = encode_line(message);
  text.push_back('\n');
  // The LF is already counted here, since it goes out in the same write.
  if (text.size() > PIPE_BUF)
    return platform::io_fail(IoErrorKind::InvalidInput,
                             "a notice longer than a pipe takes in one write");
  return write_line(text, deadline_after(kNoticeWriteBound), std::nullopt);
}

IoResult<> TranslatorProcess::write_line(std::string_view text, Clock::time_point lock_by,
                                         std::optional<Clock::time_point> room_by) {
  if (!stdin_mutex_.try_lock_until(lock_by))
    return platform::io_fail(IoErrorKind::TimedOut,
                             "the translation binary's input is held by a stalled line");
  // The lock was taken by the timed attempt above; the guard adopts it just to release it on every
  // return.
  platform::LockGuard lock(stdin_mutex_, std::adopt_lock);
  // Must come before the check for a closed input: a failed write also resets the descriptor, and
  // testing that first would report success for lines that were lost.
  if (stdin_failed_)
    return platform::io_fail(IoErrorKind::Other,
                             "an earlier line to the translation binary failed");
  if (!stdin_.valid()) return {};
  IoResult<> written;
  if (room_by) {
    written = write_all_before(stdin_.get(), text, *room_by);
  } else {
    // Nothing went, for want of room or of a binary: the input is as it was.
    auto now = fd_io::write_now(stdin_.get(), fd_io::bytes_of(text));
    // Returns past the failure handling below, so later lines can still be sent.
    if (!now) return std::unexpected(std::move(now.error()));
    // A pipe never takes part of a short write; another kind of file might.
    if (*now != text.size())
      written = platform::io_fail(IoErrorKind::Other, "part of a line went to the binary");
  }
  // Part of the line may have gone out, so the stream cannot be continued. Closing it also shows
  // the binary the end of its input.
  if (!written) {
    stdin_.reset();
    stdin_failed_ = true;
  }
  return written;
}

// Waits for a write in progress, because the descriptor must not be closed under it.
void TranslatorProcess::close_stdin() {
  platform::LockGuard lock(stdin_mutex_);
  stdin_.reset();
}

void TranslatorProcess::shutdown() {
  // Comes before the wait below, since a binary that reads until the end of its input would
  // otherwise use up the whole grace.
  close_stdin();
  platform::LockGuard lock(child_mutex_);
  // The child lock is held until the child is reaped, so a second caller waits here and then finds
  // nothing left to do.
  if (!child_) return;
  const auto limit = Clock::now() + kExitGrace;
  for (;;) {
    auto exited = child_->try_wait();
    // When the state cannot be read, waiting longer tells nothing, so it goes straight to the
    // kill.
    if (!exited) break;
    if (*exited) {
      child_.reset();
      return;
    }
    // Checked after the poll, so the child is asked at least once. At 20 ms a nap, 500 ms allow
    // about 25 polls.
    if (Clock::now() >= limit) break;
    std::this_thread::sleep_for(kExitPoll);
  }
  // Past its grace: a binary that has ended since has nothing to kill; the wait reaps it.
  (void)child_->kill();
  (void)child_->wait();
  child_.reset();
}

IoResult<std::shared_ptr<TranslatorProcess>> spawn_translator(
    std::string_view path, std::shared_ptr<KeyQueue> keys, std::size_t max_line,
    const platform::ThreadGroup& threads) {
  platform::process::Command command;
  command.program = std::string(path);
  command.env = platform::env::snapshot();
  command.stdin_mode = platform::process::Stdio::Pipe;
  command.stdout_mode = platform::process::Stdio::Pipe;
  command.stderr_mode = platform::process::Stdio::Inherit;
  auto spawned = platform::process::spawn(command);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  // Shared by the process object, which exposes the figures, and the reader, which updates them;
  // either may outlive the other.
  auto figures = std::make_shared<OutputFigures>();
  auto process = std::make_shared<TranslatorProcess>(std::move(spawned->child),
                                                     std::move(spawned->stdin_pipe), figures);
  // The thread owns the output pipe and references to the queue and the figures, but none to the
  // process object, so it does not keep that object alive.
  auto reading = threads.try_spawn(
      "translator-stdout", [output = std::move(spawned->stdout_pipe), keys = std::move(keys),
                            max_line, figures = std::move(figures)]() mutable {
        stdout_reader_loop(std::move(output), std::move(keys), max_line, *figures);
      });
  // The binary is already running but nobody would read its output, so it is stopped before the
  // error is returned.
  if (!reading) {
    process->shutdown();
    return std::unexpected(std::move(reading.error()));
  }
  return process;
}

void stdout_reader_loop(platform::UniqueFd output, std::shared_ptr<KeyQueue> keys,
                        std::size_t max_line, OutputFigures& figures) {
  LineReader lines(max_line);
  std::array<char, 8192> buffer;
  for (bool reading = true; reading;) {
    auto n = fd_io::read_some(output.get(), std::as_writable_bytes(std::span(buffer)));
    // A read error ends without the last line.
    if (!n) break;
    if (*n == 0) {
      // The last line counts without its LF.
      if (auto last = lines.last_line()) (void)take_line(*last, *keys);
      break;
    }
    // Relaxed order is enough here and below: the figures are counters to look at, and no other
    // data is published through them.
    figures.read.fetch_add(*n, std::memory_order_relaxed);
    lines.feed(std::string_view(buffer.data(), *n));
    // One read may bring several lines or just part of one. Everything complete is taken before
    // the next read, unless a line stops the reading.
    while (reading) {
      auto item = lines.next();
      if (!item) break;
      if (const auto* line = std::get_if<LineReader::Line>(&*item))
        reading = take_line(line->text, *keys);
      else
        reading = take_too_long(std::get<LineReader::TooLong>(*item).start, max_line, *keys);
    }
    figures.looked_at.store(lines.looked_at(), std::memory_order_relaxed);
    figures.most_kept.store(lines.most_kept(), std::memory_order_relaxed);
  }
  // Reached from every way out of the loop, so a worker waiting for commands learns that no more
  // will come.
  keys->close();
}

}  // namespace mox::broker::translation
