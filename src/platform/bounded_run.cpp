#include <poll.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/process.hpp"

namespace mox::platform::process {
namespace {

using Clock = std::chrono::steady_clock;

// `span` after `from`, saturating at the end of time.
Clock::time_point after(Clock::time_point from, std::chrono::nanoseconds span) {
  if (span <= std::chrono::nanoseconds::zero()) return from;
  if (span >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(span);
}

// One bounded run of a started child. The calling thread waits on the child's
// end and on all of its pipes at once, so a child that fills both outputs or
// never reads its input cannot stop the waiting, and nothing outlives the run.
class BoundedRun {
 public:
  BoundedRun(Spawned spawned, std::string_view stdin_text)
      : child_(std::move(spawned.child)),
        input_(std::move(spawned.stdin_pipe)),
        out_(std::move(spawned.stdout_pipe)),
        err_(std::move(spawned.stderr_pipe)),
        pending_input_(stdin_text) {}

  [[nodiscard]] IoResult<std::optional<Captured>> run(std::chrono::nanoseconds limit) {
    for (UniqueFd* pipe : {&input_, &out_, &err_})
      if (pipe->valid())
        if (auto r = set_nonblocking(pipe->get()); !r) return std::unexpected(r.error());
    // An empty text is an input that ends at once.
    if (pending_input_.empty()) input_.reset();

    const auto deadline = after(Clock::now(), limit);
    auto drain_deadline = Clock::time_point::max();
    for (;;) {
      // Each pass looks for the end first and at the limit second, so a child
      // that has ended by then is always collected.
      if (auto r = pass(ended_ ? drain_deadline : deadline); !r) return std::unexpected(r.error());
      const auto now = Clock::now();
      if (ended_) {
        if (drain_deadline == Clock::time_point::max())
          drain_deadline = std::max(deadline, after(now, kBoundedDrainGrace));
        if ((!out_ && !err_) || now >= drain_deadline) return finish();
      } else if (now >= deadline) {
        kill_group();
        // Over its limit the run gives no result; the wait only reaps the killed child.
        (void)child_.wait();
        return std::optional<Captured>{};
      }
    }
  }

 private:
  // Waits until something happens or `until` (but no longer than the poll
  // interval), then serves what is ready.
  [[nodiscard]] IoResult<> pass(Clock::time_point until) {
    std::array<pollfd, 4> entries{};
    std::size_t count = 0;
    const auto watch = [&](int fd, short events) -> pollfd* {
      if (fd < 0) return nullptr;
      entries[count] = pollfd{fd, events, 0};
      return &entries[count++];
    };
    // A pidfd reads as ready once the child has ended.
    const pollfd* end = ended_ ? nullptr : watch(child_.pidfd(), POLLIN);
    const pollfd* out = watch(out_.get(), POLLIN);
    const pollfd* err = watch(err_.get(), POLLIN);
    const pollfd* input = watch(input_.get(), POLLOUT);

    const auto now = Clock::now();
    const auto left = until > now ? until - now : Clock::duration::zero();
    auto ready = fd_io::wait_any(std::span(entries.data(), count),
                                 std::min<Clock::duration>(left, kBoundedPollInterval));
    if (!ready) return std::unexpected(ready.error());
    if (end && end->revents != 0) ended_ = true;
    if (out && out->revents != 0) read_from(out_, captured_.out);
    if (err && err->revents != 0) read_from(err_, captured_.err);
    if (input && input->revents != 0) feed_input();
    return {};
  }

  // One read; the pipe is closed at its end or at a read error, keeping what was read.
  void read_from(UniqueFd& pipe, std::string& into) {
    auto n = fd_io::read_some(pipe.get(), buffer_);
    if (n && *n > 0) {
      into.append(reinterpret_cast<const char*>(buffer_.data()), *n);
      return;
    }
    if (!n && fd_io::would_block(n.error())) return;
    pipe.reset();
  }

  // A child that stops reading only makes the write fail, which nobody needs to hear about.
  void feed_input() {
    auto n = fd_io::write_now(input_.get(), fd_io::bytes_of(pending_input_));
    if (!n && fd_io::would_block(n.error())) return;
    if (n) pending_input_.remove_prefix(*n);
    if (!n || pending_input_.empty()) input_.reset();
  }

  // The child leads a session of its own, so its process group bears its pid;
  // while the child is not reaped, that number names no other group.
  void kill_group() {
    // Best effort: a group or a child that has already ended has nothing to kill.
    (void)::kill(-child_.pid(), SIGKILL);
    (void)child_.kill();
  }

  [[nodiscard]] IoResult<std::optional<Captured>> finish() {
    // A descendant still holds an output: its group goes, and what was read stays.
    if (out_ || err_) kill_group();
    input_.reset();
    out_.reset();
    err_.reset();
    auto status = child_.wait();
    if (!status) return std::unexpected(status.error());
    captured_.status = *status;
    return std::optional<Captured>(std::move(captured_));
  }

  Child child_;
  UniqueFd input_;
  UniqueFd out_;
  UniqueFd err_;
  std::string_view pending_input_;
  bool ended_ = false;
  Captured captured_;
  std::array<std::byte, 64 * 1024> buffer_;
};

}  // namespace

IoResult<std::optional<Captured>> wait_bounded(Spawned spawned, std::string_view stdin_text,
                                               std::chrono::nanoseconds limit) {
  return BoundedRun(std::move(spawned), stdin_text).run(limit);
}

IoResult<std::optional<Captured>> run_bounded(Command command,
                                              std::optional<std::string_view> stdin_text,
                                              std::chrono::nanoseconds limit) {
  command.stdin_mode = stdin_text ? Stdio::Pipe : Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto spawned = spawn(command);
  if (!spawned) return std::unexpected(spawned.error());
  return wait_bounded(std::move(*spawned), stdin_text.value_or(""), limit);
}

}  // namespace mox::platform::process
