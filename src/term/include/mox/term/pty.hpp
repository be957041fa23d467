#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mox/platform/child.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/term/pty_writer.hpp"
#include "mox/term/terminal_error.hpp"

namespace mox::term::pty {

struct PtySize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

PtySize size(std::uint16_t rows, std::uint16_t cols);

// How the terminal treats what is written to the child. Line: the usual
// editing line discipline (erase, kill, signals, end of file, flow control,
// lines of at most 4095 bytes). Raw: every byte reaches the child as written,
// at any length; output and echo are as in Line.
enum class InputMode { Line, Raw };

// A prepared command: a program path (a bare name is looked up on PATH), its
// arguments, the working folder (ours when none) and the pairs laid over a
// snapshot of our environment.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  platform::env::Pairs env;
  InputMode input = InputMode::Line;
};

// One child on a pty. Its parts are locked separately and no operation takes two
// of them: waiting for the child never holds up kill, resize, input or output.
class PtySession {
 public:
  PtySession(platform::UniqueFd master, std::shared_ptr<PtyWriter> writer,
             platform::UniqueFd output, platform::Child child, platform::Child killer);
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  [[nodiscard]] std::expected<void, TerminalError> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, TerminalError> resize(PtySize size);
  std::optional<std::uint32_t> pid() const { return pid_; }
  // The output stream (a non-blocking duplicate of the master), once.
  [[nodiscard]] std::expected<platform::UniqueFd, TerminalError> take_reader();
  std::shared_ptr<PtyWriter> writer_handle() const { return writer_; }
  // Ends the child, the other processes of its group and those it started, as
  // closing a terminal ends what runs on it. A child that has already ended is
  // not an error; once it has been waited for, nothing is sent.
  void kill();
  // Blocks until the child ends: its exit code, or 128+N for signal N.
  [[nodiscard]] std::expected<std::uint32_t, TerminalError> wait();

 private:
  const std::optional<std::uint32_t> pid_;
  const std::shared_ptr<PtyWriter> writer_;
  platform::Mutex master_mutex_;
  platform::UniqueFd master_ MOX_GUARDED_BY(master_mutex_);
  platform::Mutex child_mutex_;
  platform::Child child_ MOX_GUARDED_BY(child_mutex_);
  platform::Mutex killer_mutex_;
  platform::Child killer_ MOX_GUARDED_BY(killer_mutex_);
  platform::Mutex reader_mutex_;
  std::optional<platform::UniqueFd> reader_ MOX_GUARDED_BY(reader_mutex_);
};

// Resolves `program` (winprog::resolve_command), puts the prefix arguments before
// `args` and starts it with `env` laid over our environment.
[[nodiscard]] std::expected<std::shared_ptr<PtySession>, TerminalError> spawn_in_pty(
    const std::string& program, const std::vector<std::string>& args, PtySize size,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env,
    InputMode input = InputMode::Line);

// Starts the child in a new session with the pty as its controlling terminal and
// stdio. A program that cannot start fails here, with nothing left behind.
[[nodiscard]] std::expected<std::shared_ptr<PtySession>, TerminalError> spawn(
    const Command& command, PtySize size);

}  // namespace mox::term::pty
