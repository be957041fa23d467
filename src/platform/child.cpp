#include "mox/platform/child.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace mox::platform {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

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
  const int fd = pidfd_open(pid);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "pidfd_open"));
  Child child;
  child.pid_ = pid;
  child.pidfd_.reset(fd);
  return child;
}

IoResult<> Child::signal(int sig) const {
  if (pidfd_send_signal(pidfd_.get(), sig) == 0 || errno == ESRCH) return {};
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
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = from_siginfo(info);
  return status_;
}

IoResult<ExitStatus> Child::wait() {
  for (;;) {
    auto done = wait_for(std::chrono::milliseconds(-1));
    if (!done) return std::unexpected(done.error());
    if (*done) return **done;
  }
}

IoResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  pollfd pfd{pidfd_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    const int rc = ::poll(&pfd, 1, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return std::unexpected(IoError::from_errno(errno, "poll"));
    if (rc == 0) return std::optional<ExitStatus>{};
    return try_wait();
  }
}

}  // namespace mox::platform
