/*
 * Holds a child process by its pidfd, from adoption until its exit status is collected. Waiting
 * polls the pidfd and then reaps through try_wait(), which stores the status so that later calls
 * answer from it without another waitid. A child whose status was not collected goes to the reaper
 * when its handle is replaced.
 */
#include "mox/platform/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "mox/platform/fd_io.hpp"
#include "pidfd.hpp"
#include "reaper.hpp"

namespace mox::platform {
namespace {

// For a normal exit si_status holds the exit code; otherwise it holds the number of the signal
// that ended the child.
ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED)
    status.code = info.si_status;
  else
    status.signal = info.si_status;
  return status;
}

}  // namespace

IoResult<Child> Child::adopt(pid_t pid) {
  const int fd = pidfd::open(pid);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "pidfd_open"));
  Child child;
  child.pid_ = pid;
  child.pidfd_.reset(fd);
  return child;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far must be handed over before its pidfd is overwritten.
    hand_to_reaper();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

void Child::hand_to_reaper() {
  if (pidfd_.valid() && !status_) reaper::take(std::move(pidfd_));
}

IoResult<> Child::signal(int sig) const {
  // ESRCH means the child has already ended, which counts as success.
  if (pidfd::send_signal(pidfd_.get(), sig) == 0 || errno == ESRCH) return {};
  return std::unexpected(IoError::from_errno(errno, "pidfd_send_signal"));
}

IoResult<> Child::kill() const { return signal(SIGKILL); }

IoResult<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOHANG) == 0)
      break;
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "waitid"));
  }
  // With WNOHANG, waitid also returns 0 while the child still runs; the zeroed si_pid tells the
  // two apart.
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = from_siginfo(info);
  return status_;
}

IoResult<ExitStatus> Child::wait() {
  for (;;) {
    // A negative timeout becomes an empty Timeout, a wait without a limit.
    auto done = wait_for(std::chrono::milliseconds(-1));
    if (!done) return std::unexpected(done.error());
    if (*done) return **done;
  }
}

IoResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // A pidfd reads as ready once the child has ended.
  auto ended = fd_io::wait_readable(
      pidfd_.get(), timeout.count() < 0 ? fd_io::Timeout() : fd_io::Timeout(timeout));
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (!*ended) return std::optional<ExitStatus>{};
  return try_wait();
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace mox::platform
