#include "translation_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <thread>

#include "mox/platform/diagnostic.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/process.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::broker::translation {
namespace {

namespace fd_io = platform::fd_io;
using namespace std::chrono_literals;
using platform::IoErrorKind;

constexpr auto kExitGrace = 500ms;
constexpr auto kExitPoll = 20ms;

void make_nonblocking(int fd) {
  if (auto set = platform::set_nonblocking(fd); !set)
    platform::fatal("a fresh pipe refused non-blocking mode: " + set.error().message);
}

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
  if (!platform::text::is_valid_utf8(line)) return false;
  const std::string_view trimmed = platform::text::trim(line);
  if (trimmed.empty()) return true;
  auto command = read_key_cmd(trimmed);
  if (!command) {
    platform::diagnostic::print("TRANSLATION_BIN_BAD_LINE: ",
                                fmt::format("{}: {}", command.error(), trimmed));
    return true;
  }
  return keys.offer(std::move(*command));
}

}  // namespace

Clock::time_point deadline_after(std::chrono::milliseconds budget) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return budget >= room ? Clock::time_point::max() : now + budget;
}

Clock::duration time_left(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

TranslatorProcess::TranslatorProcess(platform::Child child, platform::UniqueFd stdin_pipe)
    : child_(std::move(child)), stdin_(std::move(stdin_pipe)) {
  make_nonblocking(stdin_.get());
}

TranslatorProcess::~TranslatorProcess() { shutdown(); }

IoResult<> TranslatorProcess::send_line(const ToBinary& message, std::chrono::milliseconds bound) {
  std::string text = encode_line(message);
  text.push_back('\n');
  const auto deadline = deadline_after(bound);
  if (!stdin_mutex_.try_lock_until(std::max(deadline, deadline_after(kNoticeWriteBound))))
    return platform::io_fail(IoErrorKind::TimedOut,
                             "the translation binary's input is held by a stalled line");
  platform::LockGuard lock(stdin_mutex_, std::adopt_lock);
  if (stdin_failed_)
    return platform::io_fail(IoErrorKind::Other,
                             "an earlier line to the translation binary failed");
  if (!stdin_.valid()) return {};
  auto written = write_all_before(stdin_.get(), text, deadline);
  if (!written) {
    stdin_.reset();
    stdin_failed_ = true;
  }
  return written;
}

void TranslatorProcess::close_stdin() {
  platform::LockGuard lock(stdin_mutex_);
  stdin_.reset();
}

void TranslatorProcess::shutdown() {
  close_stdin();
  platform::LockGuard lock(child_mutex_);
  if (!child_) return;
  const auto limit = Clock::now() + kExitGrace;
  for (;;) {
    auto exited = child_->try_wait();
    if (!exited) break;
    if (*exited) {
      child_.reset();
      return;
    }
    if (Clock::now() >= limit) break;
    std::this_thread::sleep_for(kExitPoll);
  }
  // Past its grace: a binary that has ended since has nothing to kill; the wait reaps it.
  (void)child_->kill();
  (void)child_->wait();
  child_.reset();
}

IoResult<std::shared_ptr<TranslatorProcess>> spawn_translator(
    std::string_view path, std::shared_ptr<KeyQueue> keys, const platform::ThreadGroup& threads) {
  platform::process::Command command;
  command.program = std::string(path);
  command.env = platform::env::snapshot();
  command.stdin_mode = platform::process::Stdio::Pipe;
  command.stdout_mode = platform::process::Stdio::Pipe;
  command.stderr_mode = platform::process::Stdio::Inherit;
  auto spawned = platform::process::spawn(command);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  auto process = std::make_shared<TranslatorProcess>(std::move(spawned->child),
                                                     std::move(spawned->stdin_pipe));
  auto reading = threads.try_spawn("translator-stdout", [output = std::move(spawned->stdout_pipe),
                                                         keys = std::move(keys)]() mutable {
    stdout_reader_loop(std::move(output), std::move(keys));
  });
  if (!reading) {
    process->shutdown();
    return std::unexpected(std::move(reading.error()));
  }
  return process;
}

void stdout_reader_loop(platform::UniqueFd output, std::shared_ptr<KeyQueue> keys) {
  std::string pending;
  std::array<std::byte, 8192> buffer;
  bool reading = true;
  while (reading) {
    auto n = fd_io::read_some(output.get(), buffer);
    if (!n || *n == 0) {
      // The last line counts without its LF; a read error ends without it.
      if (n && !pending.empty()) (void)take_line(pending, *keys);
      break;
    }
    pending.append(reinterpret_cast<const char*>(buffer.data()), *n);
    std::size_t start = 0;
    for (std::size_t end; reading && (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      reading = take_line(line, *keys);
    }
    pending.erase(0, start);
  }
  keys->close();
}

}  // namespace mox::broker::translation
